// The per-thread counters: sums read while threads add are never more than
// was added, never go backwards and end exact; a thread's block survives
// the thread (its values stay in the sum) and is reused by the next one; a
// thread adding to more counter objects than it caches still loses nothing.

#include <server/PerThreadCounters.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Velmora::Kelvane::CPerThreadCounters;

TEST(PerThreadCounters, SumsTakenWhileThreadsAddAreMonotonicBoundedAndEndExact)
{
   constexpr int kThreads = 6;
   constexpr std::uint64_t kAdds = 20000;
   CPerThreadCounters counters;
   std::atomic<int> running{kThreads};
   std::atomic<bool> go{false};

   std::vector<std::thread> adders;
   for (int t = 0; t < kThreads; ++t)
   {
      adders.emplace_back(
          [&, t]
          {
             while (!go.load())
             {
                std::this_thread::yield();
             }
             for (std::uint64_t i = 0; i < kAdds; ++i)
             {
                // Counter k grows by k + 1 per add; the thread's own counter
                // (index t) by one more, so every thread writes differently.
                for (std::size_t k = 0; k < CPerThreadCounters::kCounters; ++k)
                {
                   counters.Add(k, k + 1 + (k == static_cast<std::size_t>(t) ? 1 : 0));
                }
             }
             running.fetch_sub(1);
          });
   }

   CPerThreadCounters::Values expected{};
   for (std::size_t k = 0; k < CPerThreadCounters::kCounters; ++k)
   {
      expected[k] = kThreads * kAdds * (k + 1) + (k < kThreads ? kAdds : 0);
   }

   go.store(true);
   CPerThreadCounters::Values previous{};
   int reads = 0;
   while (running.load() > 0 || reads == 0)
   {
      const CPerThreadCounters::Values now = counters.Sum();
      for (std::size_t k = 0; k < CPerThreadCounters::kCounters; ++k)
      {
         ASSERT_GE(now[k], previous[k]) << "counter " << k;
         ASSERT_LE(now[k], expected[k]) << "counter " << k;
      }
      previous = now;
      ++reads;
   }
   for (std::thread& adder : adders)
   {
      adder.join();
   }
   EXPECT_EQ(counters.Sum(), expected);
   EXPECT_LE(counters.BlockCount(), static_cast<std::size_t>(kThreads));
}

TEST(PerThreadCounters, ThreadsThatEndLeaveTheirCountsAndTheirBlockToTheNext)
{
   CPerThreadCounters counters;
   constexpr int kGenerations = 50;
   for (int g = 0; g < kGenerations; ++g)
   {
      // Two at a time, each ending before the next pair starts.
      std::thread first([&] { counters.Add(0, 1); });
      std::thread second([&] { counters.Add(1, 2); });
      first.join();
      second.join();
   }
   const CPerThreadCounters::Values sum = counters.Sum();
   EXPECT_EQ(sum[0], kGenerations);
   EXPECT_EQ(sum[1], 2U * kGenerations);
   // This thread never added; the pairs came and went.
   EXPECT_LE(counters.BlockCount(), 2U);
}

TEST(PerThreadCounters, AThreadAddingToManyObjectsLosesNoCount)
{
   // More objects than a thread keeps blocks for, added to in turn from
   // two threads at once: blocks are dropped and taken again all the time.
   constexpr int kObjects = 9;
   constexpr int kRounds = 2000;
   std::vector<std::unique_ptr<CPerThreadCounters>> objects;
   for (int i = 0; i < kObjects; ++i)
   {
      objects.push_back(std::make_unique<CPerThreadCounters>());
   }
   const auto add = [&]
   {
      for (int round = 0; round < kRounds; ++round)
      {
         for (int i = 0; i < kObjects; ++i)
         {
            objects[static_cast<std::size_t>(i)]->Add(static_cast<std::size_t>(i % 8), 1);
         }
      }
   };
   std::thread other(add);
   add();
   other.join();
   for (int i = 0; i < kObjects; ++i)
   {
      SCOPED_TRACE(i);
      EXPECT_EQ(objects[static_cast<std::size_t>(i)]->Sum()[static_cast<std::size_t>(i % 8)],
                2U * kRounds);
   }
}

TEST(PerThreadCounters, AnObjectDestroyedWhileAThreadStillHoldsItsBlockIsSafe)
{
   // The block outlives its object until the thread lets it go; run under
   // ASan this catches a block freed too early.
   std::barrier sync(2);
   auto counters = std::make_unique<CPerThreadCounters>();
   std::thread holder(
       [&]
       {
          counters->Add(3, 7);
          sync.arrive_and_wait();
          sync.arrive_and_wait();
          // Another object, perhaps at the same address, starts from zero.
          CPerThreadCounters fresh;
          fresh.Add(3, 1);
          EXPECT_EQ(fresh.Sum()[3], 1U);
       });
   sync.arrive_and_wait();
   EXPECT_EQ(counters->Sum()[3], 7U);
   counters.reset();
   sync.arrive_and_wait();
   holder.join();
}

} // namespace
