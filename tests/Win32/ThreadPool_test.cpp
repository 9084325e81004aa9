#include <Win32/ThreadPool.h>

#include <tests/Win32/support/ThreadPoolTestSupport.h>

#include <gtest/gtest.h>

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

TEST_F(ThreadPoolTest, DispatchOfKeyZeroThrowsAndQueuesNothing)
{
   TestPool pool(m_monitor, 1, 1, 1, 1, kNever, 100, 100);
   try
   {
      pool.Dispatch(0, 1, nullptr);
      FAIL() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), L"CThreadPool::Dispatch()");
      EXPECT_EQ(e.Message(), L"0 is an invalid value for completionKey");
   }
   pool.Start();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, 1));
   pool.WaitForShutdownToComplete();
   EXPECT_EQ(m_monitor.Get(Monitor::Received), 0);
}

TEST_F(ThreadPoolTest, ItemsDispatchedBeforeAndAfterStartReachProcessUnchanged)
{
   struct Seen
   {
      std::uintptr_t key;
      std::uint32_t bytes;
      void* overlapped;
   };
   std::mutex lock;
   std::vector<Seen> seen;

   class RecordingWorker : public CThreadPool::WorkerThread
   {
   public:
      RecordingWorker(CIOCompletionPort& port, CEvent& event, CThreadPool& pool, Monitor& monitor,
                      std::mutex& lock, std::vector<Seen>& seen)
          : WorkerThread(port, event, pool), m_monitor(monitor), m_lock(lock), m_seen(seen)
      {
      }

   private:
      void Process(std::uintptr_t key, std::uint32_t bytes, void* overlapped) override
      {
         {
            std::lock_guard<std::mutex> guard(m_lock);
            m_seen.push_back({key, bytes, overlapped});
         }
         m_monitor.Bump(Monitor::Processed);
      }
      Monitor& m_monitor;
      std::mutex& m_lock;
      std::vector<Seen>& m_seen;
   };
   class RecordingPool : public CThreadPool
   {
   public:
      RecordingPool(Monitor& monitor, std::mutex& lock, std::vector<Seen>& seen)
          : CThreadPool(5, 5, 20, 5, kNever, 100, 10000), m_monitor(monitor), m_lock(lock),
            m_seen(seen)
      {
      }
      // The hooks of this class must not outlive it.
      ~RecordingPool() override { WaitForShutdownToComplete(); }

   private:
      void OnThreadStarted() override { m_monitor.Bump(Monitor::Started); }
      std::unique_ptr<WorkerThread> CreateWorkerThread(CIOCompletionPort& port, CEvent& event,
                                                       CThreadPool& pool) override
      {
         return std::make_unique<RecordingWorker>(port, event, pool, m_monitor, m_lock, m_seen);
      }
      Monitor& m_monitor;
      std::mutex& m_lock;
      std::vector<Seen>& m_seen;
   };

   int marker = 0;
   {
      RecordingPool pool(m_monitor, lock, seen);
      pool.Dispatch(1, 7, &marker);
      pool.Start();
      pool.Dispatch(~std::uintptr_t{0}, 0xFFFFFFFF, nullptr);
      // Shutdown drops what is still queued for the pool thread.
      ASSERT_TRUE(m_monitor.WaitFor(Monitor::Processed, 2));
   }
   EXPECT_EQ(m_monitor.Get(Monitor::Started), 5);
   ASSERT_EQ(seen.size(), 2u);
   // Two workers may finish in either order.
   if (seen[0].key != 1)
   {
      std::swap(seen[0], seen[1]);
   }
   EXPECT_EQ(seen[0].key, 1u);
   EXPECT_EQ(seen[0].bytes, 7u);
   EXPECT_EQ(seen[0].overlapped, &marker);
   EXPECT_EQ(seen[1].key, ~std::uintptr_t{0});
   EXPECT_EQ(seen[1].bytes, 0xFFFFFFFFu);
   EXPECT_EQ(seen[1].overlapped, nullptr);
}

TEST_F(ThreadPoolTest, NotificationsFollowEachWorkerAndEachItem)
{
   Item item{[] {}};
   {
      TestPool pool(m_monitor, 5, 5, 20, 5, kNever, 100, 10000);
      pool.Start();
      ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, 5));
      EXPECT_EQ(m_monitor.Get(Monitor::Started), 5);
      for (int i = 0; i < 100; ++i)
      {
         pool.Dispatch(Key(item));
      }
      ASSERT_TRUE(m_monitor.WaitFor(Monitor::ProcessingStopped, 100));
      pool.WaitForShutdownToComplete();
      EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 5);
   }
   EXPECT_EQ(m_monitor.Get(Monitor::Received), 100);
   EXPECT_EQ(m_monitor.Get(Monitor::ProcessingStarted), 100);
   EXPECT_EQ(m_monitor.Get(Monitor::Processed), 100);
   EXPECT_EQ(m_monitor.Get(Monitor::Created), 5);
   // A pool whose workers have all ended is destroyed without a word.
   EXPECT_EQ(Trace().find("CThreadPool"), std::string::npos) << Trace();
}

TEST_F(ThreadPoolTest, GrowsByOneWorkerWhenEveryWorkerIsBusy)
{
   constexpr std::uint32_t kDispatchTimeout = 50;
   CManualResetEvent release(false);
   Item busy{[&] { release.Wait(); }};
   Item quick{[] {}};
   // The sixth worker does not start running until allowed: until then it is
   // not counted, every counted worker stays busy, and the hand-over of the
   // sixth item keeps timing out.
   m_monitor.holdWorkersFrom = 5;

   TestPool pool(m_monitor, 5, 5, 20, 5, kNever, kDispatchTimeout, 10000);
   pool.Start();
   for (int i = 0; i < 5; ++i)
   {
      pool.Dispatch(Key(busy));
   }
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::ProcessingStarted, 5));
   EXPECT_EQ(m_monitor.Get(Monitor::Created), 5);

   const auto before = std::chrono::steady_clock::now();
   pool.Dispatch(Key(quick));
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Created, 6));
   EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);

   // However long the item waits, that was the one worker it may add.
   EXPECT_FALSE(m_monitor.WaitFor(Monitor::Created, 7, 10 * 1ms * kDispatchTimeout));

   m_monitor.startGate.Set();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Processed, 1));
   EXPECT_EQ(m_monitor.Get(Monitor::Started), 6);
   release.Set();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Processed, 6));
   pool.WaitForShutdownToComplete();
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 6);
}

TEST_F(ThreadPoolTest, ABurstOntoBlockedWorkersStillGrowsWhenEveryOneIsBusy)
{
   // Five items go straight to the five workers blocked on the port; their
   // dequeues come later and must not complete the hand-over of the sixth,
   // which no worker can take until a sixth worker has been started.
   CManualResetEvent release(false);
   Item busy{[&] { release.Wait(); }};

   TestPool pool(m_monitor, 5, 5, 20, 5, kNever, 20, 10000);
   // A failed assertion still lets the workers go before the pool ends.
   struct Releaser
   {
      CManualResetEvent& event;
      ~Releaser() { event.Set(); }
   } releaser{release};
   pool.Start();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, 5));
   const auto deadline = std::chrono::steady_clock::now() + 20s;
   while (pool.dispatchPort->Queue().BlockedWaiters() < 5)
   {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
   }

   for (int i = 0; i < 6; ++i)
   {
      pool.Dispatch(Key(busy));
   }
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::ProcessingStarted, 6));
   EXPECT_EQ(m_monitor.Get(Monitor::Created), 6);
   release.Set();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Processed, 6));
   pool.WaitForShutdownToComplete();
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 6);
}

TEST_F(ThreadPoolTest, AtTheMaximumItDoesNotGrowAndWaitsLongerBeforeItLooksAgain)
{
   constexpr std::uint32_t kDispatchTimeout = 20;
   constexpr std::uint32_t kMaxThreadsDispatchTimeout = 600;
   CManualResetEvent releaseOne(false);
   CManualResetEvent releaseRest(false);
   Item one{[&] { releaseOne.Wait(); }};
   Item rest{[&] { releaseRest.Wait(); }};
   Item quick{[] {}};

   TestPool pool(m_monitor, 3, 3, 3, 3, kNever, kDispatchTimeout, kMaxThreadsDispatchTimeout);
   pool.Start();
   pool.Dispatch(Key(one));
   pool.Dispatch(Key(rest));
   pool.Dispatch(Key(rest));
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::ProcessingStarted, 3));

   // A packet of a failed operation ahead of the next item: the worker that
   // takes it ends, leaving the pool below its maximum with every worker busy.
   Velmora::Platform::CompletionPacket failed;
   failed.key = 1;
   failed.error = 5;
   ASSERT_EQ(pool.dispatchPort->Queue().Post(failed), 0u);
   const auto before = std::chrono::steady_clock::now();
   pool.Dispatch(Key(quick));
   // At the maximum the pool cannot grow; meanwhile the pool thread has begun
   // the hand-over with every worker busy.
   EXPECT_FALSE(m_monitor.WaitFor(Monitor::Created, 4, 200ms));
   releaseOne.Set();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Stopped, 1));
   EXPECT_EQ(Occurrences(": CThreadPool::WorkerThread::Run() - Exception: CIOCompletionPort::"
                         "GetStatus() - GetQueuedCompletionStatus - "),
             1)
       << Trace();

   // The hand-over began with all three (the maximum) busy, so it looks
   // again, and grows, only after the longer wait.
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Created, 4));
   EXPECT_GE(std::chrono::steady_clock::now() - before, 1ms * kMaxThreadsDispatchTimeout);
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Processed, 2));

   releaseRest.Set();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Processed, 4));
   pool.WaitForShutdownToComplete();
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 4);
}

TEST_F(ThreadPoolTest, MaintenanceRetiresDormantWorkersInHalvingSteps)
{
   TestPool pool(m_monitor, 20, 5, 20, 5, kNever, 100, 10000);
   pool.Start();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Initialised, 20));

   // 20 idle: (15 / 2) + 1 = 8 exits; 12: 4; 8: 2; 6: 1; then 5 is the minimum.
   int stopped = 0;
   for (int exits : {8, 4, 2, 1})
   {
      pool.HandleDormantThreads();
      stopped += exits;
      ASSERT_TRUE(m_monitor.WaitFor(Monitor::Stopped, stopped)) << exits;
      EXPECT_EQ(m_monitor.Get(Monitor::Stopped), stopped);
   }
   pool.HandleDormantThreads();
   EXPECT_FALSE(m_monitor.WaitFor(Monitor::Stopped, 16, 200ms));

   pool.WaitForShutdownToComplete();
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 20);
}

TEST_F(ThreadPoolTest, PoolThreadRetiresIdleWorkersDownToTheMinimumEachPeriod)
{
   constexpr std::uint32_t kPeriod = 20;
   TestPool pool(m_monitor, 20, 5, 20, 5, kPeriod, 100, 10000);
   pool.Start();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Stopped, 15));
   EXPECT_FALSE(m_monitor.WaitFor(Monitor::Stopped, 16, 10 * 1ms * kPeriod));
   pool.WaitForShutdownToComplete();
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 20);
}

TEST_F(ThreadPoolTest, ThrowingProcessIsTracedAndTheWorkerCarriesOn)
{
   Item fails{[] { throw CException(L"Item::work()", L"it broke"); }};
   Item failsOddly{[] { throw 42; }};
   Item quick{[] {}};

   TestPool pool(m_monitor, 1, 0, 1, 0, kNever, 100, 100);
   pool.Start();
   pool.Dispatch(Key(fails));
   pool.Dispatch(Key(failsOddly));
   pool.Dispatch(Key(quick));
   // OnProcessingStopped follows the decrement of the processing count.
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::ProcessingStopped, 3));
   EXPECT_EQ(m_monitor.Get(Monitor::Processed), 1);
   EXPECT_EQ(
       Occurrences(": CThreadPool::WorkerThread::Run() - Exception: Item::work() - it broke\n"), 1)
       << Trace();
   EXPECT_EQ(Occurrences(": CThreadPool::WorkerThread::Run() - Unexpected exception\n"), 1);
   EXPECT_EQ(m_monitor.Get(Monitor::Started), 1);
   EXPECT_EQ(m_monitor.Get(Monitor::Stopped), 0);

   // The processing count came back to 0: the one worker counts as dormant
   // and maintenance retires it (min 0, dormant limit 0).
   pool.HandleDormantThreads();
   ASSERT_TRUE(m_monitor.WaitFor(Monitor::Stopped, 1));
   pool.WaitForShutdownToComplete();
}

} // namespace
