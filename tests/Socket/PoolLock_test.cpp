#include <Socket/PoolLock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Velmora::Socket::CPoolLock;

// Threads that outnumber the processors keep taking the lock, so holders are
// preempted while others spin and then sleep. A plain counter changed under
// the lock must come out exact (and the thread sanitizer sees no race).
TEST(PoolLock, ExcludesAndWakesSleepersWhenHoldersArePreempted)
{
   const int threads = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
   constexpr int kRounds = 20000;
   CPoolLock lock;
   long counter = 0;
   int inside = 0;
   std::atomic<int> overlaps{0};
   std::vector<std::thread> workers;
   for (int t = 0; t < threads; ++t)
   {
      workers.emplace_back(
          [&]
          {
             for (int i = 0; i < kRounds; ++i)
             {
                std::lock_guard guard(lock);
                if (++inside != 1)
                {
                   ++overlaps;
                }
                ++counter;
                --inside;
             }
          });
   }
   for (auto& worker : workers)
   {
      worker.join();
   }
   EXPECT_EQ(overlaps.load(), 0);
   EXPECT_EQ(counter, static_cast<long>(threads) * kRounds);
}

} // namespace
