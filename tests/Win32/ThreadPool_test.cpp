#include <Win32/ThreadPool.h>

#include <Win32/Exception.h>

#include <Platform/DebuggerChannel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Velmora::Win32;
using namespace std::chrono_literals;

namespace
{

// Everything the pool reports, for the test thread to wait on. Outlives every
// pool of a test (an abandoned worker may still be blocked on a gate here).
class Monitor
{
public:
   enum Counter
   {
      Created,
      Started,
      Initialised,
      Received,
      ProcessingStarted,
      ProcessingStopped,
      Stopped,
      Processed,
      Discarded,
      kCounters
   };

   void Bump(Counter counter)
   {
      {
         std::lock_guard<std::mutex> lock(m_lock);
         ++m_counts[counter];
      }
      m_changed.notify_all();
   }

   int Get(Counter counter)
   {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_counts[counter];
   }

   // True once `counter` has reached `value` within `limit`.
   bool WaitFor(Counter counter, int value, std::chrono::milliseconds limit = 20s)
   {
      std::unique_lock<std::mutex> lock(m_lock);
      return m_changed.wait_for(lock, limit, [&] { return m_counts[counter] >= value; });
   }

   // Workers created from this number on run only once `startGate` is set.
   int holdWorkersFrom = 1 << 30;
   CManualResetEvent startGate{false};
   // CreateWorkerThread fails from this creation on.
   int failCreationFrom = 1 << 30;

private:
   std::mutex m_lock;
   std::condition_variable m_changed;
   int m_counts[kCounters] = {};
};

// A work item: the completion key points at one of these.
struct Item
{
   std::function<void()> work;
};

class TestWorker : public CThreadPool::WorkerThread
{
public:
   TestWorker(CIOCompletionPort& port, CEvent& event, CThreadPool& pool, Monitor& monitor,
              bool held)
       : WorkerThread(port, event, pool), m_monitor(monitor), m_held(held)
   {
   }

private:
   int Run() override
   {
      if (m_held)
      {
         m_monitor.startGate.Wait();
      }
      return WorkerThread::Run();
   }

   void Process(std::uintptr_t completionKey, std::uint32_t, void*) override
   {
      reinterpret_cast<Item*>(completionKey)->work();
      m_monitor.Bump(Monitor::Processed);
   }

   Monitor& m_monitor;
   const bool m_held;
};

class TestPool : public CThreadPool
{
public:
   TestPool(Monitor& monitor, std::uint32_t initialThreads, std::uint32_t minThreads,
            std::uint32_t maxThreads, std::uint32_t maxDormantThreads,
            std::uint32_t poolMaintenancePeriod, std::uint32_t dispatchTimeout,
            std::uint32_t maxThreadsDispatchTimeout)
       : CThreadPool(initialThreads, minThreads, maxThreads, maxDormantThreads,
                     poolMaintenancePeriod, dispatchTimeout, maxThreadsDispatchTimeout),
         m_monitor(monitor)
   {
   }

   using CThreadPool::HandleDormantThreads;

   // The pool's dispatch port, once the first worker has been made.
   CIOCompletionPort* dispatchPort = nullptr;

private:
   void OnThreadStarted() override { m_monitor.Bump(Monitor::Started); }
   void OnThreadInitialised() override { m_monitor.Bump(Monitor::Initialised); }
   void OnProcessingStarted() override { m_monitor.Bump(Monitor::ProcessingStarted); }
   void OnReceivedMessage() override { m_monitor.Bump(Monitor::Received); }
   void OnProcessingStopped() override { m_monitor.Bump(Monitor::ProcessingStopped); }
   void OnThreadStopped() override { m_monitor.Bump(Monitor::Stopped); }

   std::unique_ptr<WorkerThread> CreateWorkerThread(CIOCompletionPort& port, CEvent& event,
                                                    CThreadPool& pool) override
   {
      const int index = m_created++;
      if (index >= m_monitor.failCreationFrom)
      {
         throw CException(L"TestPool::CreateWorkerThread()", L"no more workers");
      }
      dispatchPort = &port;
      m_monitor.Bump(Monitor::Created);
      return std::make_unique<TestWorker>(port, event, pool, m_monitor,
                                          index >= m_monitor.holdWorkersFrom);
   }

   Monitor& m_monitor;
   int m_created = 0;
};

std::uintptr_t Key(Item& item)
{
   return reinterpret_cast<std::uintptr_t>(&item);
}

// A pool that records the items it discards, and, as a derived pool whose
// hooks use its own members must, shuts down before they go.
class DiscardingPool : public TestPool
{
public:
   using TestPool::TestPool;
   ~DiscardingPool() override { ShutdownBeforeDestruction(); }

   struct Discard
   {
      std::uintptr_t key;
      std::uint32_t bytes;
      void* overlapped;
      std::thread::id thread;
   };

   std::vector<Discard> Discards()
   {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_discards;
   }

   // Bumps Monitor::Discarded for each discard.
   Monitor* monitor = nullptr;

private:
   void OnItemDiscarded(std::uintptr_t key, std::uint32_t bytes, void* overlapped) override
   {
      {
         std::lock_guard<std::mutex> lock(m_lock);
         m_discards.push_back({key, bytes, overlapped, std::this_thread::get_id()});
      }
      if (monitor)
      {
         monitor->Bump(Monitor::Discarded);
      }
   }

   std::mutex m_lock;
   std::vector<Discard> m_discards;
};

// The periods that no test should ever reach.
constexpr std::uint32_t kNever = 600000;

class ThreadPoolTest : public ::testing::Test
{
protected:
   void SetUp() override { SetLogFileName("/dev/null"); }

   std::string Trace() const { return m_capture.Text(); }

   int Occurrences(const std::string& text) const
   {
      const std::string trace = Trace();
      int count = 0;
      for (auto at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1))
      {
         ++count;
      }
      return count;
   }

   // Abandoned threads of this process end once their call returns.
   static bool WaitForAbandonedThreads(std::chrono::milliseconds limit = 20s)
   {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (CThreadPool::AbandonedThreadCount() != 0)
      {
         if (std::chrono::steady_clock::now() > deadline)
         {
            return false;
         }
         std::this_thread::sleep_for(1ms);
      }
      return true;
   }

   Velmora::Platform::DebuggerCapture m_capture;
   Monitor m_monitor;
};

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
