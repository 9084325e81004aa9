// Hand-over costs of the kernel layer: the completion queue (the I/O hot
// path and the thread pool's hand-over) and events.

#include <Platform/IO/CompletionQueue.h>
#include <Platform/Sync/FutexEvent.h>
#include <Platform/System/Error.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

using Velmora::Platform::CompletionPacket;
using Velmora::Platform::CompletionQueue;
using Velmora::Platform::FutexEvent;

CompletionPacket Packet(std::uintptr_t key)
{
   CompletionPacket packet;
   packet.key = key;
   packet.bytes = 1;
   return packet;
}

// Post and Get on one thread: the queue's own cost, no hand-over.
void BM_QueuePostGetOneThread(benchmark::State& state)
{
   CompletionQueue queue;
   CompletionPacket packet;
   for (auto _ : state)
   {
      queue.Post(Packet(1));
      queue.Get(packet, 0);
      benchmark::DoNotOptimize(packet);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePostGetOneThread);

// A packet to another thread that is blocked in Get, and one back: the
// round trip of two hand-overs to sleeping waiters.
void BM_QueuePingPong(benchmark::State& state)
{
   CompletionQueue there;
   CompletionQueue back;
   std::thread echo(
       [&]
       {
          CompletionPacket packet;
          while (there.Get(packet, -1) && packet.key != 0)
          {
             back.Post(packet);
          }
       });
   CompletionPacket packet;
   for (auto _ : state)
   {
      there.Post(Packet(1));
      back.Get(packet, -1);
   }
   there.Post(Packet(0));
   echo.join();
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePingPong)->UseRealTime();

// One producer, several consumers draining a stream of packets.
void BM_QueueFanOut(benchmark::State& state)
{
   const int consumers = static_cast<int>(state.range(0));
   constexpr int kBatch = 10000;
   CompletionQueue queue;
   std::atomic<int> taken{0};
   FutexEvent batchDone;
   std::vector<std::thread> threads;
   for (int i = 0; i < consumers; ++i)
   {
      threads.emplace_back(
          [&]
          {
             CompletionPacket packet;
             while (queue.Get(packet, -1) && packet.key != 0)
             {
                if (taken.fetch_add(1, std::memory_order_relaxed) + 1 == kBatch)
                {
                   batchDone.Set();
                }
             }
          });
   }
   for (auto _ : state)
   {
      taken = 0;
      batchDone.Reset();
      for (int i = 0; i < kBatch; ++i)
      {
         queue.Post(Packet(1));
      }
      batchDone.Wait(-1);
   }
   for (int i = 0; i < consumers; ++i)
   {
      queue.Post(Packet(0));
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueFanOut)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// Several producers and as many consumers at once.
void BM_QueueManyToMany(benchmark::State& state)
{
   static CompletionQueue queue;
   // Pairs: even threads post, odd threads take what they posted.
   const bool producer = state.thread_index() % 2 == 0;
   CompletionPacket packet;
   for (auto _ : state)
   {
      if (producer)
      {
         queue.Post(Packet(1));
      }
      else
      {
         queue.Get(packet, -1);
      }
   }
   if (producer)
   {
      // Release a partner that may still wait for its last packet.
      queue.Post(Packet(1));
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueManyToMany)->ThreadRange(2, 8)->UseRealTime();

// Set on an event nobody waits on: no system call.
void BM_EventSetResetNoWaiters(benchmark::State& state)
{
   FutexEvent event;
   for (auto _ : state)
   {
      event.Set();
      event.Reset();
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventSetResetNoWaiters);

// Two threads handing control back and forth through two events, as the
// thread pool's dispatch hands an item to a worker and waits for it.
void BM_EventPingPong(benchmark::State& state)
{
   FutexEvent ping;
   FutexEvent pong;
   std::atomic<bool> stop{false};
   std::thread other(
       [&]
       {
          for (;;)
          {
             ping.Wait(-1);
             ping.Reset();
             if (stop.load(std::memory_order_relaxed))
             {
                return;
             }
             pong.Set();
          }
       });
   for (auto _ : state)
   {
      ping.Set();
      pong.Wait(-1);
      pong.Reset();
   }
   stop = true;
   ping.Set();
   other.join();
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
