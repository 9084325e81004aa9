#include <Platform/IO/CompletionQueue.h>

#include <Platform/IO/OverlappedSocket.h>
#include <Platform/Sync/FutexEvent.h>
#include <Platform/System/Error.h>
#include <tests/Platform/support/SocketTestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

// Consumers of a queue with sockets that wait for readiness several at once.

namespace Velmora::Platform
{
namespace
{

constexpr std::int64_t kLongMs = 10000;
constexpr std::uintptr_t kStop = 0;

CompletionPacket Packet(std::uintptr_t key)
{
   CompletionPacket packet;
   packet.key = key;
   return packet;
}

// Until `done` holds, or fails the test after kLongMs.
template <class Condition> void Await(Condition done)
{
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
   while (!done())
   {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition not reached";
      std::this_thread::yield();
   }
}

// Loopback connections associated with a queue, each with a receive pending.
struct Connections
{
   static constexpr std::size_t kMost = 40;

   void Open(CompletionQueue& queue, std::size_t wanted)
   {
      for (; count < wanted; ++count)
      {
         auto [local, peer] = SocketTest::StreamPair();
         locals[count] = local;
         peers[count] = peer;
         ASSERT_EQ(AssociateSocket(queue, local, 10 + count), 0u);
         ASSERT_EQ(
             ReceiveAsync(local, WsaBuf{sizeof(buffers[count]), buffers[count]}, receives[count]),
             kWSA_IO_PENDING);
      }
   }

   void Close()
   {
      for (std::size_t i = 0; i < count; ++i)
      {
         EXPECT_EQ(CloseSocket(locals[i]), 0u);
         ::close(peers[i]);
      }
      count = 0;
   }

   std::size_t count = 0;
   std::array<SocketHandle, kMost> locals{};
   std::array<int, kMost> peers{};
   std::array<Overlapped, kMost> receives;
   char buffers[kMost][16] = {};
};

// A queue that lets four consumers run, with four connections whose receives are pending,
// and consumers that take packets until they get a stop packet (or wait in vain for
// kLongMs). Every packet is counted by the overlapped it carries, or by its key.
class FourPollers : public ::testing::Test
{
protected:
   static constexpr std::uint32_t kLimit = 4;
   static constexpr std::size_t kSockets = 4;

   void SetUp() override { ASSERT_NO_FATAL_FAILURE(sockets.Open(queue, kSockets)); }
   void TearDown() override { sockets.Close(); }

   void StartConsumers(std::size_t count)
   {
      for (std::size_t c = 0; c < count; ++c)
      {
         consumers.emplace_back(
             [this]
             {
                for (;;)
                {
                   CompletionPacket packet;
                   if (!queue.Get(packet, kLongMs))
                   {
                      ++timedOut;
                      return;
                   }
                   if (queue.RunningConsumers() > kLimit)
                   {
                      ++overLimit;
                   }
                   if (packet.key == kStop)
                   {
                      return;
                   }
                   Count(packet);
                }
             });
      }
   }

   void Count(const CompletionPacket& packet)
   {
      for (std::size_t i = 0; i < kSockets; ++i)
      {
         if (packet.overlapped == &sockets.receives[i])
         {
            ++completions[i];
            bytes[i] = packet.bytes;
            errors[i] = packet.error;
            return;
         }
      }
      if (packet.key >= 100 && packet.key < 100 + posted.size())
      {
         ++posted[packet.key - 100];
      }
   }

   void StopConsumers()
   {
      for (std::size_t c = 0; c < consumers.size(); ++c)
      {
         ASSERT_EQ(queue.Post(Packet(kStop)), 0u);
      }
      for (auto& consumer : consumers)
      {
         consumer.join();
      }
      consumers.clear();
   }

   std::size_t Completed() const
   {
      std::size_t total = 0;
      for (const auto& count : completions)
      {
         total += count.load() > 0 ? 1 : 0;
      }
      return total;
   }

   CompletionQueue queue{kLimit};
   Connections sockets;
   std::array<std::atomic<int>, kSockets> completions{};
   std::array<std::atomic<std::uint32_t>, kSockets> bytes{};
   std::array<std::atomic<std::uint32_t>, kSockets> errors{};
   std::array<std::atomic<int>, 64> posted{};
   std::vector<std::thread> consumers;
   std::atomic<int> timedOut{0};
   std::atomic<int> overLimit{0};
};

// What the peers do to their connections while every consumer waits: data, the end of the
// stream, or both mixed. Each receive completes exactly once, with what its peer did.
struct PeerAction
{
   const char* name;
   bool closes[4]; // a FIN instead of three bytes
};

class FourPollersReadiness : public FourPollers, public ::testing::WithParamInterface<PeerAction>
{
};

TEST_P(FourPollersReadiness, SeveralWaitAndEachReadinessIsRunOnce)
{
   // One consumer more than the limit: it waits on the queue, the others in epoll.
   StartConsumers(kLimit + 1);
   Await([&] { return queue.BlockedWaiters() == kLimit + 1; });
   EXPECT_EQ(queue.PollingConsumers(), kLimit);
   for (std::size_t i = 0; i < kSockets; ++i)
   {
      if (GetParam().closes[i])
      {
         ASSERT_EQ(::shutdown(sockets.peers[i], SHUT_WR), 0);
      }
      else
      {
         ASSERT_EQ(::write(sockets.peers[i], "abc", 3), 3);
      }
   }
   Await([&] { return Completed() == kSockets; });
   StopConsumers();
   EXPECT_EQ(timedOut.load(), 0);
   EXPECT_EQ(overLimit.load(), 0);
   for (std::size_t i = 0; i < kSockets; ++i)
   {
      EXPECT_EQ(completions[i].load(), 1) << i;
      EXPECT_EQ(errors[i].load(), 0u) << i;
      EXPECT_EQ(bytes[i].load(), GetParam().closes[i] ? 0u : 3u) << i;
   }
}

INSTANTIATE_TEST_SUITE_P(Peers, FourPollersReadiness,
                         ::testing::Values(PeerAction{"Data", {false, false, false, false}},
                                           PeerAction{"EndOfStream", {true, true, true, true}},
                                           PeerAction{"Mixed", {true, false, false, true}}),
                         [](const auto& row) { return std::string(row.param.name); });

// Packets posted while every consumer waits in epoll reach them all, each exactly once, and
// the stop packets that follow end every one of them (no wake-up is lost when one interrupt
// has to serve several packets).
TEST_F(FourPollers, PostsReachConsumersThatAllWaitForReadiness)
{
   for (const std::size_t count : {std::size_t{1}, std::size_t{4}, posted.size()})
   {
      for (auto& seen : posted)
      {
         seen = 0;
      }
      StartConsumers(kLimit);
      Await([&] { return queue.PollingConsumers() == kLimit; });
      std::thread producer(
          [&]
          {
             for (std::size_t i = 0; i < count; ++i)
             {
                queue.Post(Packet(100 + i));
             }
          });
      producer.join();
      StopConsumers();
      EXPECT_EQ(timedOut.load(), 0) << count;
      for (std::size_t i = 0; i < posted.size(); ++i)
      {
         ASSERT_EQ(posted[i].load(), i < count ? 1 : 0) << count << " posts, packet " << i;
      }
   }
   EXPECT_EQ(queue.BlockedWaiters(), 0u);
}

// A queue that lets two consumers run, both busy in their handlers: a third that waits for
// readiness and sees some does not run it, and the socket's receive completes once one of
// the two is done.
TEST(CompletionQueuePollersTest, AReadinessSeenAtTheLimitWaitsForARunningConsumer)
{
   CompletionQueue queue(2);
   auto [local, peer] = SocketTest::StreamPair();
   ASSERT_EQ(AssociateSocket(queue, local, 7), 0u);
   char buffer[8] = {};
   Overlapped receive;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(buffer), buffer}, receive), kWSA_IO_PENDING);

   std::latch busy(2);
   std::latch release(1);
   std::atomic<int> receiveCompletions{0};
   std::atomic<int> overLimit{0};
   auto consume = [&](bool holdsFirst)
   {
      CompletionPacket packet;
      while (queue.Get(packet, kLongMs) && packet.key != kStop)
      {
         if (queue.RunningConsumers() > 2)
         {
            ++overLimit;
         }
         if (packet.overlapped == &receive)
         {
            ++receiveCompletions;
         }
         else if (holdsFirst)
         {
            holdsFirst = false;
            busy.count_down();
            release.wait(); // not a platform wait: this consumer keeps counting as running
         }
      }
   };
   ASSERT_EQ(queue.Post(Packet(1)), 0u);
   ASSERT_EQ(queue.Post(Packet(2)), 0u);
   std::thread first(consume, true);
   std::thread second(consume, true);
   busy.wait();
   ASSERT_EQ(queue.RunningConsumers(), 2u);
   std::thread third(consume, false);
   Await([&] { return queue.PollingConsumers() == 1; });
   ASSERT_EQ(::write(peer, "abc", 3), 3);
   // The third sees the readiness, finds no room under the limit, and waits on the queue.
   Await([&] { return queue.PollingConsumers() == 0 && queue.BlockedWaiters() == 1; });
   EXPECT_EQ(receiveCompletions.load(), 0);
   release.count_down();
   Await([&] { return receiveCompletions.load() == 1; });
   for (int i = 0; i < 3; ++i)
   {
      ASSERT_EQ(queue.Post(Packet(kStop)), 0u);
   }
   first.join();
   second.join();
   third.join();
   EXPECT_EQ(receiveCompletions.load(), 1);
   EXPECT_EQ(overLimit.load(), 0);
   EXPECT_EQ(CloseSocket(local), 0u);
   ::close(peer);
}

// Eight connections made readable before a consumer waits: the consumer that sees them all
// in one wait runs them itself, one per Get. What that consumer does after its first packet
// decides who runs the rest: itself, or (when it sleeps in a platform wait, turns to another
// queue or ends) the other consumer. Each receive completes exactly once either way.
enum class AfterFirst
{
   GetsOn,
   SleepsUntilTheRestAreDone,
   TurnsToAnotherQueue,
   Ends,
};

class KeptReadiness : public ::testing::TestWithParam<AfterFirst>
{
protected:
   static constexpr std::size_t kSockets = 8;

   void SetUp() override { ASSERT_NO_FATAL_FAILURE(sockets.Open(queue, kSockets)); }
   void TearDown() override { sockets.Close(); }

   // The number of receives completed so far; fails the test on a packet that is none of
   // them or on a receive completed twice.
   void Count(const CompletionPacket& packet)
   {
      for (std::size_t i = 0; i < kSockets; ++i)
      {
         if (packet.overlapped == &sockets.receives[i])
         {
            EXPECT_EQ(packet.bytes, 1u);
            EXPECT_EQ(completions[i].fetch_add(1), 0) << "receive " << i << " completed twice";
            if (++completed == kSockets)
            {
               allDone.Set();
            }
            return;
         }
      }
      ADD_FAILURE() << "unexpected packet with key " << packet.key;
   }

   CompletionQueue queue{4};
   Connections sockets;
   std::array<std::atomic<int>, kSockets> completions{};
   std::atomic<std::size_t> completed{0};
   FutexEvent allDone;
};

TEST_P(KeptReadiness, EveryReadySocketRunsOnceWhoeverRunsIt)
{
   for (std::size_t i = 0; i < kSockets; ++i)
   {
      ASSERT_EQ(::write(sockets.peers[i], "x", 1), 1);
   }
   // The second consumer starts once the first has taken its first packet, so the first is
   // the one that saw the readiness.
   std::latch firstGot(1);
   std::thread first(
       [&]
       {
          CompletionPacket packet;
          const bool got = queue.Get(packet, kLongMs);
          firstGot.count_down();
          ASSERT_TRUE(got);
          Count(packet);
          switch (GetParam())
          {
          case AfterFirst::GetsOn:
             while (completed.load() < kSockets && queue.Get(packet, kLongMs))
             {
                Count(packet);
             }
             break;
          case AfterFirst::SleepsUntilTheRestAreDone:
             EXPECT_EQ(allDone.Wait(kLongMs), kWAIT_OBJECT_0);
             break;
          case AfterFirst::TurnsToAnotherQueue:
          {
             CompletionQueue other;
             ASSERT_EQ(other.Post(Packet(1)), 0u);
             EXPECT_TRUE(other.Get(packet, kLongMs));
             EXPECT_EQ(packet.key, 1u);
             break;
          }
          case AfterFirst::Ends:
             break;
          }
       });
   firstGot.wait();
   if (GetParam() == AfterFirst::Ends || GetParam() == AfterFirst::TurnsToAnotherQueue)
   {
      first.join();
   }
   std::thread second(
       [&]
       {
          CompletionPacket packet;
          while (completed.load() < kSockets && queue.Get(packet, 100))
          {
             Count(packet);
          }
       });
   EXPECT_EQ(allDone.Wait(kLongMs), kWAIT_OBJECT_0);
   if (first.joinable())
   {
      first.join();
   }
   second.join();
   EXPECT_EQ(completed.load(), kSockets);
}

INSTANTIATE_TEST_SUITE_P(Consumer, KeptReadiness,
                         ::testing::Values(AfterFirst::GetsOn,
                                           AfterFirst::SleepsUntilTheRestAreDone,
                                           AfterFirst::TurnsToAnotherQueue, AfterFirst::Ends),
                         [](const auto& row)
                         {
                            switch (row.param)
                            {
                            case AfterFirst::GetsOn:
                               return std::string("GetsOn");
                            case AfterFirst::SleepsUntilTheRestAreDone:
                               return std::string("SleepsUntilTheRestAreDone");
                            case AfterFirst::TurnsToAnotherQueue:
                               return std::string("TurnsToAnotherQueue");
                            case AfterFirst::Ends:
                               return std::string("Ends");
                            }
                            return std::string();
                         });

// Forty connections made readable before anyone waits, on a queue whose wait takes `batch`
// sockets: the consumer that waits first takes that many (all forty at most) and runs them
// itself; while it holds them, a second consumer finds only the rest, in waits of its own.
class ReadinessBatch : public ::testing::TestWithParam<std::uint32_t>
{
};

TEST_P(ReadinessBatch, OneWaitTakesTheBatchAndLeavesTheRestToOthers)
{
   constexpr std::size_t kSockets = Connections::kMost;
   const std::uint32_t batch = GetParam();
   CompletionQueue queue{4};
   EXPECT_EQ(queue.ReadinessBatch(), CompletionQueue::kDefaultReadinessBatch);
   queue.SetReadinessBatch(batch);
   EXPECT_EQ(queue.ReadinessBatch(), batch);
   Connections sockets;
   ASSERT_NO_FATAL_FAILURE(sockets.Open(queue, kSockets));
   for (std::size_t i = 0; i < kSockets; ++i)
   {
      ASSERT_EQ(::write(sockets.peers[i], "x", 1), 1);
   }
   std::array<std::atomic<int>, kSockets> completions{};
   const auto count = [&](const CompletionPacket& packet)
   {
      for (std::size_t i = 0; i < kSockets; ++i)
      {
         if (packet.overlapped == &sockets.receives[i])
         {
            EXPECT_EQ(completions[i].fetch_add(1), 0) << "receive " << i << " completed twice";
            return;
         }
      }
      ADD_FAILURE() << "unexpected packet with key " << packet.key;
   };
   const std::size_t taken = std::min<std::size_t>(batch, kSockets);
   std::latch firstGot(1);
   std::latch othersDone(1);
   std::size_t firstCount = 0;
   std::thread first(
       [&]
       {
          CompletionPacket packet;
          const bool got = queue.Get(packet, kLongMs);
          firstGot.count_down();
          ASSERT_TRUE(got);
          count(packet);
          ++firstCount;
          // Not a platform wait: the sockets it took stay its own meanwhile.
          othersDone.wait();
          while (firstCount < taken && queue.Get(packet, kLongMs))
          {
             count(packet);
             ++firstCount;
          }
       });
   firstGot.wait();
   std::size_t secondCount = 0;
   CompletionPacket packet;
   while (secondCount < kSockets - taken && queue.Get(packet, kLongMs))
   {
      count(packet);
      ++secondCount;
   }
   // Nothing more for the second: the rest is the first one's.
   EXPECT_FALSE(queue.Get(packet, 100));
   othersDone.count_down();
   first.join();
   EXPECT_EQ(firstCount, taken);
   EXPECT_EQ(secondCount, kSockets - taken);
   for (std::size_t i = 0; i < kSockets; ++i)
   {
      EXPECT_EQ(completions[i].load(), 1) << "receive " << i;
   }
   sockets.Close();
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReadinessBatch,
                         ::testing::Values(1u, CompletionQueue::kDefaultReadinessBatch, 31u,
                                           CompletionQueue::kMaxReadinessBatch),
                         [](const auto& row) { return "Of" + std::to_string(row.param); });

TEST(CompletionQueueReadinessBatchTest, ABatchOutsideOneToThirtyTwoIsRefused)
{
   CompletionQueue queue;
   EXPECT_THROW(queue.SetReadinessBatch(0), std::invalid_argument);
   EXPECT_THROW(queue.SetReadinessBatch(CompletionQueue::kMaxReadinessBatch + 1),
                std::invalid_argument);
   EXPECT_EQ(queue.ReadinessBatch(), CompletionQueue::kDefaultReadinessBatch);
}

} // namespace
} // namespace Velmora::Platform
