#include <Platform/IO/SocketTable.h>
#include <Platform/Sync/FutexLock.h>
#include <Platform/Sync/RecursiveMutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

// The futex lock, as a socket record's direction lock, with a spin and under the recursive
// mutex: mutual exclusion under contention (the counts below lose increments otherwise, and
// ThreadSanitizer sees the unguarded ones), a try that never waits, a sleeper that an unlock
// wakes, and the recursive mutex's levels and owner.

namespace Velmora::Platform
{
namespace
{

TEST(FutexLockTest, ATryFailsWhileHeldAndSucceedsOnceGivenBack)
{
   RecordLock lock;
   ASSERT_TRUE(lock.try_lock());
   std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
   other.join();
   EXPECT_FALSE(lock.try_lock());
   lock.unlock();
   EXPECT_TRUE(lock.try_lock());
   lock.unlock();
}

// A holder that keeps the lock until a second thread is certainly past its spin wakes that
// thread with its unlock.
TEST(FutexLockTest, AThreadThatSleptOnTheLockIsWokenByTheUnlock)
{
   RecordLock lock;
   lock.lock();
   std::atomic<bool> entered{false};
   std::latch started(1);
   std::thread waiter(
       [&]
       {
          started.count_down();
          std::lock_guard guard(lock);
          entered = true;
       });
   started.wait();
   // The waiter spins for about a microsecond, then sleeps: a yield loop of this length
   // leaves it asleep on nearly every run, and the test holds whichever way it goes.
   for (int i = 0; i < 2000; ++i)
   {
      std::this_thread::yield();
   }
   EXPECT_FALSE(entered.load());
   lock.unlock();
   waiter.join();
   EXPECT_TRUE(entered.load());
}

// A futex lock that spins before it sleeps.
struct SpinningLock : FutexLock
{
   SpinningLock() : FutexLock(100) {}
};

// The recursive mutex with the names the tests below use.
struct Recursive
{
   void lock() { mutex.Lock(); }
   bool try_lock() { return mutex.TryLock(); }
   void unlock() { mutex.Unlock(); }
   RecursiveMutex mutex;
};

// Six threads take the lock 20000 times each, a third of the times with a try first.
template <class Lock> void ContendEachHoldingItAlone()
{
   constexpr int kThreads = 6;
   constexpr int kRounds = 20000;
   Lock lock;
   // Plain integers: only the lock orders their changes.
   std::int64_t count = 0;
   std::int64_t holders = 0;
   std::int64_t overlaps = 0;
   std::latch start(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(
          [&, t]
          {
             start.arrive_and_wait();
             for (int i = 0; i < kRounds; ++i)
             {
                if ((i + t) % 3 == 0)
                {
                   if (!lock.try_lock())
                   {
                      lock.lock();
                   }
                }
                else
                {
                   lock.lock();
                }
                if (++holders != 1)
                {
                   ++overlaps;
                }
                ++count;
                --holders;
                lock.unlock();
             }
          });
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   EXPECT_EQ(count, std::int64_t{kThreads} * kRounds);
   EXPECT_EQ(overlaps, 0);
}

TEST(FutexLockTest, ThreadsThatContendForALockThatSpinsEachHoldItAlone)
{
   ContendEachHoldingItAlone<SpinningLock>();
}

TEST(FutexLockTest, ThreadsThatContendForALockWithoutSpinEachHoldItAlone)
{
   ContendEachHoldingItAlone<FutexLock>();
}

TEST(RecursiveMutexTest, ThreadsThatContendForItEachHoldItAlone)
{
   ContendEachHoldingItAlone<Recursive>();
}

TEST(RecursiveMutexTest, TheOwnerLocksAgainAndHoldsItUntilItsLastUnlock)
{
   RecursiveMutex mutex;
   EXPECT_FALSE(mutex.IsOwnedByThisThread());
   mutex.Lock();
   EXPECT_TRUE(mutex.TryLock());
   mutex.Lock();
   EXPECT_TRUE(mutex.IsOwnedByThisThread());
   const auto otherSees = [&]
   {
      bool owned = true;
      bool taken = true;
      std::thread other(
          [&]
          {
             owned = mutex.IsOwnedByThisThread();
             taken = mutex.TryLock();
             if (taken)
             {
                mutex.Unlock();
             }
          });
      other.join();
      EXPECT_FALSE(owned);
      return taken;
   };
   EXPECT_FALSE(otherSees());
   mutex.Unlock();
   mutex.Unlock();
   EXPECT_TRUE(mutex.IsOwnedByThisThread());
   EXPECT_FALSE(otherSees());
   mutex.Unlock();
   EXPECT_FALSE(mutex.IsOwnedByThisThread());
   EXPECT_TRUE(otherSees());
}

} // namespace
} // namespace Velmora::Platform
