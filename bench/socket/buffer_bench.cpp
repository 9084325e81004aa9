// Buffer allocator: a buffer handed out from the pool and given back, on one
// thread and on several threads sharing one allocator (its lock contended).

#include <Socket/Buffer.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

namespace
{

using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;

// The server's settings: 1024-byte buffers, at most 10 pooled.
void BM_BufferAllocateRelease(benchmark::State& state)
{
   CBufferAllocator allocator(1024, 10);
   allocator.Allocate()->Release();
   for (auto _ : state)
   {
      CBuffer* buffer = allocator.Allocate();
      benchmark::DoNotOptimize(buffer);
      buffer->Release();
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferAllocateRelease);

// Eight buffers out at once, as a connection with reads and writes in flight.
void BM_BufferAllocateReleaseBurst(benchmark::State& state)
{
   CBufferAllocator allocator(1024, 10);
   CBuffer* buffers[8];
   for (auto _ : state)
   {
      for (auto& buffer : buffers)
      {
         buffer = allocator.Allocate();
      }
      for (auto* buffer : buffers)
      {
         buffer->Release();
      }
   }
   state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_BufferAllocateReleaseBurst);

// A reference taken and given back, as every packet does.
void BM_BufferAddRefRelease(benchmark::State& state)
{
   CBufferAllocator allocator(1024, 10);
   CBuffer* buffer = allocator.Allocate();
   for (auto _ : state)
   {
      buffer->AddRef();
      buffer->Release();
   }
   buffer->Release();
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferAddRefRelease);

// Several threads on one allocator. The pool is unbounded so that every
// thread's buffer comes back to it whatever the interleaving.
CBufferAllocator& SharedAllocator()
{
   static CBufferAllocator allocator(1024, 0);
   return allocator;
}

void BM_BufferAllocateReleaseContended(benchmark::State& state)
{
   CBufferAllocator& allocator = SharedAllocator();
   for (auto _ : state)
   {
      CBuffer* buffer = allocator.Allocate();
      benchmark::DoNotOptimize(buffer);
      buffer->Release();
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferAllocateReleaseContended)->ThreadRange(1, 16)->UseRealTime();

// The server's bound of ten pooled buffers, shared by threads that each hold
// a few at once: past ten in flight, buffers are made and destroyed.
CBufferAllocator& BoundedSharedAllocator()
{
   static CBufferAllocator allocator(1024, 10);
   return allocator;
}

void BM_BufferBurstContendedBounded(benchmark::State& state)
{
   CBufferAllocator& allocator = BoundedSharedAllocator();
   CBuffer* buffers[2];
   for (auto _ : state)
   {
      for (auto& buffer : buffers)
      {
         buffer = allocator.Allocate();
      }
      for (auto* buffer : buffers)
      {
         buffer->Release();
      }
   }
   state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BufferBurstContendedBounded)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Buffers given back by another thread than the one that took them, as a
// receive completes on one I/O thread and its buffer is released on another:
// each thread passes its buffer to the next one through a slot and releases
// the one it finds there. The server's bound of ten.
constexpr int kMaxHandOffThreads = 16;
std::atomic<CBuffer*> g_handOff[kMaxHandOffThreads];

void BM_BufferHandOffContended(benchmark::State& state)
{
   CBufferAllocator& allocator = BoundedSharedAllocator();
   const int next = (state.thread_index() + 1) % state.threads();
   for (auto _ : state)
   {
      CBuffer* buffer = allocator.Allocate();
      if (CBuffer* previous = g_handOff[next].exchange(buffer))
      {
         previous->Release();
      }
   }
   if (CBuffer* left = g_handOff[next].exchange(nullptr))
   {
      left->Release();
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferHandOffContended)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
