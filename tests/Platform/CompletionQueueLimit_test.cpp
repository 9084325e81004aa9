#include <Platform/IO/CompletionQueue.h>

#include <Platform/IO/OverlappedSocket.h>
#include <Platform/Sync/FutexEvent.h>
#include <Platform/System/Error.h>
#include <tests/Platform/support/SocketTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace Velmora::Platform
{
namespace
{

constexpr std::int64_t kLongMs = 10000;

CompletionPacket Packet(std::uintptr_t key)
{
   CompletionPacket packet;
   packet.key = key;
   return packet;
}

// A consumer thread that waits (at most kLongMs) for one packet and stores
// its key in `got`; `got` stays 0 if none comes.
std::thread GetOne(CompletionQueue& queue, std::atomic<std::uintptr_t>& got)
{
   return std::thread(
       [&queue, &got]
       {
          CompletionPacket packet;
          if (queue.Get(packet, kLongMs))
          {
             got = packet.key;
          }
       });
}

void AwaitBlockedWaiters(CompletionQueue& queue, std::size_t count)
{
   while (queue.BlockedWaiters() < count)
   {
      std::this_thread::yield();
   }
}

// A queue that lets one consumer run, with the test thread running a packet of it.
class OneAtATime : public ::testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_EQ(queue.Post(Packet(1)), 0u);
      CompletionPacket packet;
      ASSERT_TRUE(queue.Get(packet, 0));
      ASSERT_EQ(queue.RunningConsumers(), 1u);
   }

   CompletionQueue queue{1};
};

TEST_F(OneAtATime, ASecondConsumerGetsNothingWhileTheFirstRuns)
{
   std::atomic<std::uintptr_t> otherGot{0};
   std::thread other = GetOne(queue, otherGot);
   AwaitBlockedWaiters(queue, 1);
   bool handedOver = true;
   ASSERT_EQ(queue.Post(Packet(2), handedOver), 0u);
   EXPECT_FALSE(handedOver);
   // A consumer new to the queue may not run either.
   std::thread third(
       [&]
       {
          CompletionPacket packet;
          EXPECT_FALSE(queue.Get(packet, 0));
       });
   third.join();
   EXPECT_EQ(otherGot.load(), 0u);
   // The running consumer's next Get ends its turn and takes the packet itself.
   CompletionPacket packet;
   ASSERT_TRUE(queue.Get(packet, 0));
   EXPECT_EQ(packet.key, 2u);
   EXPECT_EQ(otherGot.load(), 0u);
   // A Get that finds nothing ends the turn as well: the other consumer is handed the next.
   EXPECT_FALSE(queue.Get(packet, 0));
   ASSERT_EQ(queue.Post(Packet(3), handedOver), 0u);
   EXPECT_TRUE(handedOver);
   other.join();
   EXPECT_EQ(otherGot.load(), 3u);
}

TEST_F(OneAtATime, AnotherConsumerTakesOverWhileTheFirstSleepsInAnEventWait)
{
   FutexEvent handled;
   std::latch release(1);
   std::atomic<std::uintptr_t> otherGot{0};
   std::thread other(
       [&]
       {
          CompletionPacket packet;
          if (queue.Get(packet, kLongMs))
          {
             otherGot = packet.key;
          }
          handled.Set();
          // Not a platform wait: this consumer keeps running meanwhile.
          release.wait();
       });
   AwaitBlockedWaiters(queue, 1);
   ASSERT_EQ(queue.Post(Packet(2)), 0u);
   EXPECT_EQ(queue.BlockedWaiters(), 1u); // the limit holds it back
   ASSERT_EQ(handled.Wait(kLongMs), kWAIT_OBJECT_0);
   EXPECT_EQ(otherGot.load(), 2u);
   // Back from the wait, this thread runs again although that exceeds the limit.
   EXPECT_EQ(queue.RunningConsumers(), 2u);
   release.count_down();
   other.join();
   // A consumer whose thread ends gives its share back.
   EXPECT_EQ(queue.RunningConsumers(), 1u);
}

TEST_F(OneAtATime, TheMostRecentlyBlockedConsumerTakesOverFirst)
{
   FutexEvent handled;
   std::atomic<int> whoGot{-1};
   std::vector<std::thread> consumers;
   for (int i = 0; i < 3; ++i)
   {
      consumers.emplace_back(
          [&, i]
          {
             CompletionPacket packet;
             if (queue.Get(packet, kLongMs) && packet.key == 2)
             {
                whoGot = i;
                handled.Set();
             }
          });
      AwaitBlockedWaiters(queue, static_cast<std::size_t>(i) + 1);
   }
   ASSERT_EQ(queue.Post(Packet(2)), 0u);
   ASSERT_EQ(handled.Wait(kLongMs), kWAIT_OBJECT_0);
   EXPECT_EQ(whoGot.load(), 2);
   // This thread's turn ends; the other two then end one after the other, each handing its
   // turn on as its thread ends.
   CompletionPacket packet;
   EXPECT_FALSE(queue.Get(packet, 0));
   for (int i = 0; i < 2; ++i)
   {
      ASSERT_EQ(queue.Post(Packet(0)), 0u);
   }
   for (auto& consumer : consumers)
   {
      consumer.join();
   }
}

TEST(CompletionQueueLimitTest, ZeroMeansOnePerProcessor)
{
   CompletionQueue queue(0);
   EXPECT_GE(queue.Concurrency(), 1u);
   EXPECT_EQ(CompletionQueue(3).Concurrency(), 3u);
}

// A queue with a socket, so that its consumers wait for readiness themselves.
class PollingQueue : public ::testing::Test
{
protected:
   void SetUp() override
   {
      auto [a, b] = SocketTest::StreamPair();
      local = a;
      peer = b;
      ASSERT_EQ(AssociateSocket(queue, local, 7), 0u);
   }

   void TearDown() override
   {
      EXPECT_EQ(CloseSocket(local), 0u);
      ::close(peer);
   }

   CompletionQueue queue;
   SocketHandle local = kInvalidSocket;
   int peer = -1;
};

TEST_F(PollingQueue, TimeOutsAreHonouredWhileWaitingForReadiness)
{
   CompletionPacket packet;
   EXPECT_FALSE(queue.Get(packet, 0));
   const auto start = std::chrono::steady_clock::now();
   EXPECT_FALSE(queue.Get(packet, 50));
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
   // Two consumers at once: one waits in epoll, the other on the queue; both give up.
   std::vector<std::thread> consumers;
   std::atomic<int> timedOut{0};
   for (int i = 0; i < 2; ++i)
   {
      consumers.emplace_back(
          [&]
          {
             CompletionPacket mine;
             if (!queue.Get(mine, 30))
             {
                ++timedOut;
             }
          });
   }
   for (auto& consumer : consumers)
   {
      consumer.join();
   }
   EXPECT_EQ(timedOut.load(), 2);
   EXPECT_EQ(queue.BlockedWaiters(), 0u);
}

TEST_F(PollingQueue, AConsumerWaitingForReadinessRunsTheReceiveItFinds)
{
   char buffer[8] = {};
   Overlapped overlapped;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(buffer), buffer}, overlapped), kWSA_IO_PENDING);
   std::atomic<std::uint32_t> bytes{0};
   std::thread consumer(
       [&]
       {
          CompletionPacket packet;
          if (queue.Get(packet, kLongMs) && packet.overlapped == &overlapped)
          {
             bytes = packet.bytes;
          }
       });
   AwaitBlockedWaiters(queue, 1);
   ASSERT_EQ(::write(peer, "abc", 3), 3);
   consumer.join();
   EXPECT_EQ(bytes.load(), 3u);
}

TEST_F(PollingQueue, APostWakesAConsumerWaitingForReadiness)
{
   std::atomic<std::uintptr_t> got{0};
   std::thread consumer = GetOne(queue, got);
   AwaitBlockedWaiters(queue, 1);
   ASSERT_EQ(queue.Post(Packet(9)), 0u);
   consumer.join();
   EXPECT_EQ(got.load(), 9u);
}

// Producers, socket traffic and consumers that sleep in platform waits mid-handler, on a
// queue that lets two of six consumers run: every packet is taken exactly once, none is left
// behind (run under ThreadSanitizer).
TEST(CompletionQueueLimitTest, NoPacketIsLostOrStrandedUnderTheLimit)
{
   CompletionQueue limited(2);
   auto [a, b] = SocketTest::StreamPair();
   ASSERT_EQ(AssociateSocket(limited, a, 5), 0u);
   constexpr int kProducers = 3;
   constexpr std::uintptr_t kPerProducer = 2000;
   constexpr int kConsumers = 6;
   constexpr std::size_t kStreamBytes = 20000;
   std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
   std::atomic<std::size_t> received{0};
   FutexEvent streamDone;
   FutexEvent never;
   char buffer[64];
   Overlapped overlapped;
   ASSERT_EQ(ReceiveAsync(a, WsaBuf{sizeof(buffer), buffer}, overlapped), kWSA_IO_PENDING);

   std::vector<std::thread> threads;
   for (int c = 0; c < kConsumers; ++c)
   {
      threads.emplace_back(
          [&]
          {
             for (;;)
             {
                CompletionPacket packet;
                if (!limited.Get(packet, kLongMs) || packet.key == 0)
                {
                   return;
                }
                if (packet.key == 5)
                {
                   // One receive at a time: only this handler posts the next.
                   received += packet.bytes;
                   if (received.load() >= kStreamBytes)
                   {
                      streamDone.Set();
                   }
                   else
                   {
                      ReceiveAsync(a, WsaBuf{sizeof(buffer), buffer}, overlapped);
                   }
                   continue;
                }
                ++seen[packet.key - 100];
                if (packet.key % 16 == 0)
                {
                   never.Wait(1); // a platform sleep: others take over meanwhile
                }
             }
          });
   }
   std::vector<std::thread> producers;
   for (int p = 0; p < kProducers; ++p)
   {
      producers.emplace_back(
          [&, p]
          {
             for (std::uintptr_t i = 0; i < kPerProducer; ++i)
             {
                limited.Post(Packet(100 + p * kPerProducer + i));
             }
          });
   }
   std::thread writer(
       [&, peerOfA = b]
       {
          const std::vector<char> chunk(1000, 'x');
          for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size())
          {
             SocketTest::WriteAll(peerOfA, chunk.data(), chunk.size());
          }
       });
   for (auto& producer : producers)
   {
      producer.join();
   }
   writer.join();
   ASSERT_EQ(streamDone.Wait(kLongMs), kWAIT_OBJECT_0);
   for (int c = 0; c < kConsumers; ++c)
   {
      limited.Post(Packet(0));
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   EXPECT_EQ(received.load(), kStreamBytes);
   for (const auto& count : seen)
   {
      ASSERT_EQ(count.load(), 1);
   }
   EXPECT_EQ(CloseSocket(a), 0u);
   ::close(b);
}

} // namespace
} // namespace Velmora::Platform
