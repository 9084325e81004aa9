// Spin-then-park: the spin's length follows the waits, a hand-over to a consumer that still
// spins arrives without a wake-up call, and one to a consumer that has gone to sleep wakes it.

#include <Platform/IO/CompletionQueue.h>
#include <Platform/Sync/AdaptiveSpin.h>
#include <Platform/Sync/FutexEvent.h>
#include <Platform/Sync/Wait.h>
#include <Platform/System/Error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

TEST(AdaptiveSpinTest, TheSpinFollowsHowSoonTheWaitsEnd)
{
   struct Case
   {
      const char* what;
      std::int64_t waitedNs;
      std::int64_t atLeast;
      std::int64_t atMost;
   };
   // Twenty waits of the same length each, in this order, from the initial spin.
   const Case cases[] = {
       {"close together: about twice the wait", 5'000, 9'000, 10'000},
       {"longer than any spin: none", AdaptiveSpin::kDefaultMaxNs * 4, 0, 100},
       {"close again after sleeping at once: back", 2'000, 3'500, 4'000},
       {"just within the bound: capped", AdaptiveSpin::kDefaultMaxNs,
        AdaptiveSpin::kDefaultMaxNs - 1'000, AdaptiveSpin::kDefaultMaxNs},
   };
   AdaptiveSpin spin;
   EXPECT_EQ(spin.Budget(), AdaptiveSpin::kInitialNs);
   for (const Case& test : cases)
   {
      SCOPED_TRACE(test.what);
      for (int i = 0; i < 20; ++i)
      {
         spin.Record(test.waitedNs);
      }
      EXPECT_GE(spin.Budget(), test.atLeast);
      EXPECT_LE(spin.Budget(), test.atMost);
   }
   // One idle gap does not undo a load at once.
   spin.Record(AdaptiveSpin::kDefaultMaxNs * 100);
   EXPECT_GE(spin.Budget(), AdaptiveSpin::kDefaultMaxNs / 2);
}

// The longest spin is the process's setting: raised, waits that end later are caught; 0 means
// every waiter sleeps at once, whatever a place had learnt; values out of range are refused.
TEST(AdaptiveSpinTest, TheLongestSpinIsASettingOfTheProcess)
{
   struct RestoreLongest
   {
      ~RestoreLongest() { AdaptiveSpin::SetLongest(AdaptiveSpin::kDefaultMaxNs); }
   } restore;
   constexpr std::int64_t kApart = 150'000; // a lone connection's items, say
   AdaptiveSpin spin;
   for (int i = 0; i < 20; ++i)
   {
      spin.Record(kApart);
   }
   EXPECT_LE(spin.Budget(), 100) << "by default a wait this long is not worth a spin";

   AdaptiveSpin::SetLongest(200'000);
   for (int i = 0; i < 20; ++i)
   {
      spin.Record(kApart);
   }
   EXPECT_GE(spin.Budget(), 190'000);
   EXPECT_LE(spin.Budget(), 200'000) << "twice the wait, cut to the longest spin";

   AdaptiveSpin::SetLongest(0);
   EXPECT_EQ(spin.Budget(), 0) << "a learnt spin is cut at once";
   EXPECT_EQ(AdaptiveSpin::Longest(), 0);

   for (const std::int64_t bad : {std::int64_t{-1}, AdaptiveSpin::kLimitNs + 1})
   {
      EXPECT_THROW(AdaptiveSpin::SetLongest(bad), std::invalid_argument) << bad;
   }
   EXPECT_EQ(AdaptiveSpin::Longest(), 0) << "a refused value changes nothing";
}

// Whether the thread `tid` of this process sleeps in the kernel now (state S), read from /proc:
// a consumer that spins is running or runnable instead.
bool Sleeps(pid_t tid)
{
   std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
   const std::size_t end = text.rfind(')');
   return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

void AwaitSleep(const std::atomic<pid_t>& tid)
{
   while (tid.load() == 0 || !Sleeps(tid.load()))
   {
      std::this_thread::yield();
   }
}

CompletionPacket Packet(std::uintptr_t key)
{
   CompletionPacket packet;
   packet.key = key;
   packet.bytes = static_cast<std::uint32_t>(key * 3);
   return packet;
}

// Two threads bounce packets through two queues: nearly every hand-over finds the other
// consumer still spinning, and each packet arrives whole and in order.
TEST(AdaptiveSpinTest, HandOversToSpinningConsumersArriveWholeAndInOrder)
{
   constexpr std::uintptr_t kRounds = 20'000;
   CompletionQueue there(1);
   CompletionQueue back(1);
   std::thread echo(
       [&]
       {
          CompletionPacket packet;
          while (there.Get(packet, 60'000) && packet.key != 0)
          {
             packet.bytes += 1;
             back.Post(packet);
          }
       });
   bool inOrder = true;
   for (std::uintptr_t key = 1; key <= kRounds && inOrder; ++key)
   {
      ASSERT_EQ(there.Post(Packet(key)), 0u);
      CompletionPacket packet;
      ASSERT_TRUE(back.Get(packet, 60'000));
      inOrder = packet.key == key && packet.bytes == key * 3 + 1;
   }
   there.Post(Packet(0));
   echo.join();
   EXPECT_TRUE(inOrder);
}

// A consumer whose spin ran out sleeps; a packet handed to it then still wakes it, and one
// that comes later than the spin lasts is not lost either way.
TEST(AdaptiveSpinTest, AConsumerAsleepAfterItsSpinIsWokenByTheHandOver)
{
   CompletionQueue queue(1);
   std::atomic<pid_t> tid{0};
   std::atomic<int> got{0};
   std::thread consumer(
       [&]
       {
          tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
          for (int i = 0; i < 3; ++i)
          {
             CompletionPacket packet;
             if (queue.Get(packet, 60'000) && packet.key == static_cast<std::uintptr_t>(i + 1))
             {
                got.fetch_add(1);
             }
          }
       });
   for (int i = 0; i < 3; ++i)
   {
      while (queue.BlockedWaiters() == 0)
      {
         std::this_thread::yield();
      }
      AwaitSleep(tid);
      bool handedOver = false;
      ASSERT_EQ(queue.Post(Packet(static_cast<std::uintptr_t>(i + 1)), handedOver), 0u);
      EXPECT_TRUE(handedOver);
      while (got.load() < i + 1)
      {
         std::this_thread::yield();
      }
   }
   consumer.join();
   EXPECT_EQ(got.load(), 3);
}

// More consumers block than may spin: the older ones, outranked by those that blocked after
// them, go to sleep, and bursts of packets (each handed to the newest, spinning or asleep) reach
// exactly one consumer each.
TEST(AdaptiveSpinTest, ConsumersOutrankedByNewerOnesSleepAndStillGetTheirPackets)
{
   constexpr int kConsumers = 6;
   constexpr std::uintptr_t kBursts = 300;
   constexpr std::uintptr_t kBurst = 8;
   CompletionQueue queue(kConsumers);
   std::atomic<std::uint64_t> keySum{0};
   std::atomic<std::uint64_t> received{0};
   std::vector<std::thread> consumers;
   for (int i = 0; i < kConsumers; ++i)
   {
      consumers.emplace_back(
          [&]
          {
             CompletionPacket packet;
             while (queue.Get(packet, 60'000) && packet.key != 0)
             {
                keySum.fetch_add(packet.key);
                received.fetch_add(1);
             }
          });
   }
   std::uint64_t expectedSum = 0;
   for (std::uintptr_t burst = 0; burst < kBursts; ++burst)
   {
      // Every consumer blocked again, so that the oldest have been outranked.
      while (queue.BlockedWaiters() < kConsumers)
      {
         std::this_thread::yield();
      }
      for (std::uintptr_t i = 1; i <= kBurst; ++i)
      {
         const std::uintptr_t key = burst * kBurst + i;
         ASSERT_EQ(queue.Post(Packet(key)), 0u);
         expectedSum += key;
      }
      while (received.load() < (burst + 1) * kBurst)
      {
         std::this_thread::yield();
      }
   }
   for (int i = 0; i < kConsumers; ++i)
   {
      queue.Post(Packet(0));
   }
   for (std::thread& consumer : consumers)
   {
      consumer.join();
   }
   EXPECT_EQ(received.load(), kBursts * kBurst);
   EXPECT_EQ(keySum.load(), expectedSum);
}

// The pool thread's wait for "taken": an event set while the waiter spins, and one set after it
// has gone to sleep, both release it.
TEST(AdaptiveSpinTest, AnEventWaitWithALearntSpinIsReleasedSpinningOrAsleep)
{
   AdaptiveSpin spin;
   FutexEvent taken;
   FutexEvent next;
   std::atomic<pid_t> tid{0};
   std::atomic<int> released{0};
   constexpr int kQuick = 2'000;
   std::thread waiter(
       [&]
       {
          tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
          for (int i = 0; i < kQuick + 1; ++i)
          {
             const EventRef events[] = {taken.Ref()};
             if (WaitAny(events, 60'000, spin) == kWAIT_OBJECT_0)
             {
                taken.Reset();
                released.fetch_add(1);
             }
             next.Set();
          }
       });
   for (int i = 0; i < kQuick; ++i)
   {
      taken.Set();
      next.Wait(60'000);
      next.Reset();
   }
   AwaitSleep(tid);
   taken.Set();
   next.Wait(60'000);
   waiter.join();
   EXPECT_EQ(released.load(), kQuick + 1);
}

} // namespace
} // namespace Velmora::Platform
