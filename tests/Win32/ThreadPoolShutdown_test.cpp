#include <Win32/ThreadPool.h>

#include <Platform/Sync/NativeThread.h>
#include <tests/Win32/support/ThreadPoolTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Velmora::Win32;
using namespace Velmora::Win32::ThreadPoolFixture;
using namespace std::chrono_literals;

namespace
{

TEST_F(ThreadPoolTest, ItemsQueuedAtShutdownAreDiscardedAndTheRestProcessedExactlyOnce)
{
   CManualResetEvent release(false);
   std::mutex lock;
   std::vector<std::uintptr_t> processed;
   Item busy{[&] { release.Wait(); }};
   std::vector<Item> queued(4);
   for (Item& item : queued)
   {
      item.work = [&, key = Key(item)]
      {
         std::lock_guard<std::mutex> guard(lock);
         processed.push_back(key);
      };
   }

   // One worker that cannot grow: while it is busy the pool thread waits in
   // the hand-over of the first queued item, and the rest stay in its port.
   DiscardingPool pool(m_monitor, 1, 1, 1, 1, kNever, 20, 20);
   pool.monitor = &m_monitor;
   pool.Start();
   pool.Dispatch(Key(busy));
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::ProcessingStarted, 1));
   for (std::size_t i = 0; i < queued.size(); ++i)
   {
      pool.Dispatch(Key(queued[i]), static_cast<std::uint32_t>(i), &queued[i]);
   }
   pool.InitiateShutdown();
   release.Set();
   pool.WaitForShutdownToComplete();

   // Everything was given back by the time the pool thread ended.
   std::vector<DiscardingPool::Discard> discards = pool.Discards();
   EXPECT_GE(discards.size(), 3u);
   std::vector<std::uintptr_t> seen = processed;
   for (const auto& discard : discards)
   {
      seen.push_back(discard.key);
      const auto index = static_cast<std::size_t>(discard.bytes);
      ASSERT_LT(index, queued.size());
      EXPECT_EQ(discard.key, Key(queued[index]));
      EXPECT_EQ(discard.overlapped, &queued[index]);
   }
   std::sort(seen.begin(), seen.end());
   std::vector<std::uintptr_t> expected;
   for (Item& item : queued)
   {
      expected.push_back(Key(item));
   }
   std::sort(expected.begin(), expected.end());
   EXPECT_EQ(seen, expected);

   // After the pool thread, an item is discarded at once on its caller.
   Item late{[] {}};
   pool.Dispatch(Key(late), 99, nullptr);
   discards = pool.Discards();
   ASSERT_FALSE(discards.empty());
   EXPECT_EQ(discards.back().key, Key(late));
   EXPECT_EQ(discards.back().thread, std::this_thread::get_id());
   EXPECT_EQ(m_monitor.Get(Monitor::Processed), 1 + static_cast<int>(processed.size()));
}

TEST_F(ThreadPoolTest, DestroyingAPoolThatNeverProcessedItsItemsDiscardsThem)
{
   // No worker is ever started (maximum 0). Started, the pool thread waits in
   // the hand-over of the first item and leaves the others in its port; the
   // destructor has to end that thread before the hook goes.
   int expected = 0;
   for (const bool started : {false, true})
   {
      Item items[3];
      {
         DiscardingPool pool(m_monitor, 0, 0, 0, 0, kNever, 20, 20);
         pool.monitor = &m_monitor;
         if (started)
         {
            pool.Start();
         }
         for (Item& item : items)
         {
            pool.Dispatch(Key(item));
         }
      }
      expected += 3;
      EXPECT_EQ(m_monitor.Get(Monitor::Discarded), expected) << "started " << started;
   }
   EXPECT_EQ(m_monitor.Get(Monitor::Created), 0);
   EXPECT_EQ(Trace().find("CThreadPool"), std::string::npos) << Trace();
}

TEST_F(ThreadPoolTest, BoundedShutdownGivesUpAWorkerStuckInProcess)
{
   constexpr std::uint32_t kBound = 200;
   CManualResetEvent release(false);
   Item stuck{[&] { release.Wait(); }};

   auto pool = std::make_unique<TestPool>(m_monitor, 2, 2, 2, 2, kNever, 100, 100);
   pool->Start();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, 2));
   pool->Dispatch(Key(stuck));
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::ProcessingStarted, 1));

   const auto before = std::chrono::steady_clock::now();
   pool->WaitForShutdownToComplete(kBound, true);
   EXPECT_GE(std::chrono::steady_clock::now() - before, 190ms);

   EXPECT_EQ(Occurrences(": Terminating worker threads\n"), 1) << Trace();
   EXPECT_EQ(Occurrences(": Terminating thread\n"), 1) << Trace();
   EXPECT_LT(Trace().find("Terminating worker threads"), Trace().find("Terminating thread\n"));
   // The idle worker left by its exit packet, the stuck one was removed for it.
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 2);
   EXPECT_EQ(CThreadPool::AbandonedThreadCount(), 1u);

   pool.reset();
   EXPECT_EQ(Trace().find("~CThreadPool()"), std::string::npos) << Trace();

   // The stuck call returns after its pool is gone (its own code runs to its
   // end); the thread then ends without touching the pool (AddressSanitizer
   // would report any access) and without any further notification.
   release.Set();
   ASSERT_TRUE(WaitForAbandonedThreads());
   EXPECT_EQ(m_monitor.Get(Monitor::Processed), 1);
   EXPECT_EQ(m_monitor.Get(Monitor::ProcessingStopped), 0);
}

TEST_F(ThreadPoolTest, DestructionShutsDownARunningPool)
{
   {
      TestPool pool(m_monitor, 3, 3, 3, 3, kNever, 100, 100);
      pool.Start();
      ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, 3));
   }
   // The workers ended while only the base part was left, so its own (empty)
   // notifications were the ones called.
   EXPECT_EQ(Occurrences(": ~CThreadPool() - Shutting down worker threads\n"), 1) << Trace();
   EXPECT_EQ(Trace().find("Unexpected"), std::string::npos) << Trace();
}

TEST_F(ThreadPoolTest, FailedPoolThreadLeavesWorkersThatDestructionGivesUp)
{
   m_monitor.failCreationFrom = 2;
   {
      TestPool pool(m_monitor, 3, 3, 3, 3, kNever, 100, 100);
      pool.Start();
      pool.Wait();
      EXPECT_EQ(Occurrences(": CThreadPool::Run() - Exception: TestPool::CreateWorkerThread() - no "
                            "more workers\n"),
                1)
          << Trace();
      ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, 2));
   }
   EXPECT_EQ(Occurrences(": ~CThreadPool() - Shutting down worker threads\n"), 1) << Trace();
   EXPECT_EQ(Occurrences(": ~CThreadPool() - Unexpected - thread pool still contains threads\n"),
             1);
   // The two idle workers were woken in their (kept) port and ended quietly.
   ASSERT_TRUE(WaitForAbandonedThreads());
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 0);
}

TEST_F(ThreadPoolTest, ManyProducersWithGrowthAndShrinking)
{
   constexpr int kProducers = 8;
   constexpr int kItemsEach = 2000;
   std::atomic<int> done{0};
   Item quick{[&] { ++done; }};
   Item slow{[&]
             {
                std::this_thread::sleep_for(200us);
                ++done;
             }};

   TestPool pool(m_monitor, 2, 1, 8, 1, 5, 1, 5);
   pool.Start();
   std::vector<std::thread> producers;
   for (int p = 0; p < kProducers; ++p)
   {
      producers.emplace_back(
          [&]
          {
             for (int i = 0; i < kItemsEach; ++i)
             {
                pool.Dispatch(Key(i % 16 == 0 ? slow : quick));
             }
          });
   }
   for (auto& producer : producers)
   {
      producer.join();
   }
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Processed, kProducers * kItemsEach, 60s));
   pool.WaitForShutdownToComplete();
   EXPECT_EQ(done.load(), kProducers * kItemsEach);
   EXPECT_EQ(m_monitor.Get(Monitor::Started), m_monitor.Get(Monitor::Stopped));
   EXPECT_EQ(m_monitor.Get(Monitor::Created), m_monitor.Get(Monitor::Stopped));
}

// The thread-exit hook of the test below, on the workers of its pool only
// (marked as they start): counts that it has begun, waits for the gate (at
// most 10 s) and counts that it is done.
namespace ExitHook
{
constexpr int kWorkers = 3;
std::atomic<int> entered{0};
std::atomic<int> done{0};
CManualResetEvent allEntered(false);
CManualResetEvent gate(false);
thread_local bool t_marked = false;

void Run()
{
   if (!t_marked)
   {
      return;
   }
   if (++entered == kWorkers)
   {
      allEntered.Set();
   }
   gate.Wait(10000);
   ++done;
}

class MarkingPool : public TestPool
{
public:
   using TestPool::TestPool;

private:
   void OnThreadStarted() override { t_marked = true; }
};
} // namespace ExitHook

// A worker's thread runs the thread-exit hooks (the libraries' per-thread
// clean-up, OpenSSL's among them) after it has left the pool: the shutdown
// returns only once they are done, so that the owner never goes on to end the
// process, and the libraries with it, under a thread still cleaning up.
TEST_F(ThreadPoolTest, ShutdownReturnsOnlyOnceTheWorkerThreadsHaveRunTheirExitHooks)
{
   Velmora::Platform::AddThreadExitHook(&ExitHook::Run);
   int doneAtReturn = -1;
   {
      ExitHook::MarkingPool pool(m_monitor, ExitHook::kWorkers, ExitHook::kWorkers,
                                 ExitHook::kWorkers, ExitHook::kWorkers, kNever, 100, 100);
      pool.Start();
      ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, ExitHook::kWorkers));
      CManualResetEvent returned(false);
      std::thread owner(
          [&]
          {
             pool.WaitForShutdownToComplete();
             doneAtReturn = ExitHook::done.load();
             returned.Set();
          });
      // Every worker has left the pool and waits in its hook.
      EXPECT_TRUE(ExitHook::allEntered.Wait(20000));
      EXPECT_FALSE(returned.Wait(200)) << "returned while the hooks still ran";
      ExitHook::gate.Set();
      owner.join();
   }
   EXPECT_EQ(doneAtReturn, ExitHook::kWorkers);
}

} // namespace

namespace
{

// A thread stuck for good in Process does not keep the process from ending
// in order with exit code 0, after its pool was shut down and destroyed.
TEST(ThreadPoolExitTest, AWorkerStuckForeverDoesNotSpoilTheProcessExit)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          SetLogFileName("/dev/null");
          // Never set and never freed: the stuck thread waits on it until exit.
          auto* never = new CManualResetEvent(false);
          auto* monitor = new Monitor;
          Item stuck{[never] { never->Wait(); }};
          {
             TestPool pool(*monitor, 1, 1, 1, 1, kNever, 100, 100);
             pool.Start();
             pool.Dispatch(Key(stuck));
             if (!monitor->WaitFor(Monitor::ProcessingStarted, 1))
             {
                std::exit(3);
             }
             pool.WaitForShutdownToComplete(50, true);
          }
          std::exit(CThreadPool::AbandonedThreadCount() == 1 ? 0 : 4);
       },
       ::testing::ExitedWithCode(0), "");
}

} // namespace
