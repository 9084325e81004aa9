#pragma once

// The pool, workers, items and fixture that the thread pool's suites share: a
// monitor of everything the pool reports, test workers that run an item's
// action, and a pool that records what it discards.

#include <Platform/System/DebuggerChannel.h>
#include <Win32/Exception.h>
#include <Win32/ThreadPool.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora::Win32::ThreadPoolFixture
{

using namespace std::chrono_literals;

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

inline std::uintptr_t Key(Item& item)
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
inline constexpr std::uint32_t kNever = 600000;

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

} // namespace Velmora::Win32::ThreadPoolFixture
