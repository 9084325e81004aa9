#include <Win32/ThreadPool.h>

#include <Win32/Exception.h>
#include <Win32/ThreadPoolGraveyard.h>

#include <Platform/Sync/AdaptiveSpin.h>
#include <Platform/Sync/ThreadPriority.h>
#include <Platform/Sync/Wait.h>
#include <Platform/System/Error.h>

#include <chrono>

namespace Velmora::Win32
{

namespace
{

// A millisecond tick, compared by unsigned subtraction so that wrap-around is
// harmless.
std::uint32_t TickCount()
{
   const auto now = std::chrono::steady_clock::now().time_since_epoch();
   return static_cast<std::uint32_t>(
       std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void TraceException(const wchar_t* prefix, const CException& e)
{
   Output(std::wstring(prefix) + L"Exception: " + e.Where() + L" - " + e.Message());
}

void TraceUnexpected(const wchar_t* prefix)
{
   Output(std::wstring(prefix) + L"Unexpected exception");
}

constexpr const wchar_t* kPoolPrefix = L"CThreadPool::Run() - ";
constexpr const wchar_t* kWorkerPrefix = L"CThreadPool::WorkerThread::Run() - ";

} // namespace

CThreadPool::CThreadPool(std::uint32_t initialThreads, std::uint32_t minThreads,
                         std::uint32_t maxThreads, std::uint32_t maxDormantThreads,
                         std::uint32_t poolMaintenancePeriod, std::uint32_t dispatchTimeout,
                         std::uint32_t maxThreadsDispatchTimeout)
    : m_shutdownEvent(false), m_dispatchCompleteEvent(false), m_poolEmptyEvent(false),
      m_dispatchPort(std::make_unique<CIOCompletionPort>(0)), m_requestPort(0),
      m_initialThreads(initialThreads), m_minThreads(minThreads), m_maxThreads(maxThreads),
      m_maxDormantThreads(maxDormantThreads), m_poolMaintenancePeriod(poolMaintenancePeriod),
      m_dispatchTimeout(dispatchTimeout), m_maxThreadsDispatchTimeout(maxThreadsDispatchTimeout)
{
   m_poolEmptyEvent.Set();
}

CThreadPool::~CThreadPool()
{
   ShutdownBeforeDestruction();

   // The last departing worker leaves the lock after its final signal; taking
   // the lock once here makes sure it has, before the lock goes away.
   CCriticalSection::Owner lock(m_criticalSection);
   if (m_abandonedThreads != 0)
   {
      // Wake abandoned threads that may be waiting for a packet, so that they
      // end (quietly); the port stays alive for them.
      for (std::uint32_t i = 0; i < m_abandonedThreads; ++i)
      {
         try
         {
            m_dispatchPort->PostStatus(0);
         }
         catch (...)
         {
         }
      }
      CThreadPoolGraveyard::Keep(std::move(m_dispatchPort));
   }
}

void CThreadPool::Dispatch(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped)
{
   if (completionKey == 0)
   {
      throw CException(L"CThreadPool::Dispatch()", L"0 is an invalid value for completionKey");
   }
   m_requestPort.PostStatus(completionKey, numBytes, overlapped);
   // The pool thread sets the flag before its last look at the port: either
   // that look finds this item, or this thread sees the flag and discards it.
   if (m_discarding.load(std::memory_order_seq_cst))
   {
      DiscardPort(m_requestPort);
   }
}

void CThreadPool::InitiateShutdown()
{
   m_shutdownEvent.Set();
   // The pool thread may be waiting for requests for up to a whole maintenance
   // period; this packet makes it look at the event now (it drops the packet).
   try
   {
      m_requestPort.PostStatus(0);
   }
   catch (const CException&)
   {
      // The event alone still ends the pool thread, after its current wait.
   }
}

void CThreadPool::ShutdownBeforeDestruction() noexcept
{
   try
   {
      if (HasWorkers())
      {
         Output(L"~CThreadPool() - Shutting down worker threads");
         WaitForShutdownToComplete(kInfinite, false);
      }
      else if (GetHandle() && !Wait(0))
      {
         // A pool thread without workers still runs on this object.
         InitiateShutdown();
         Wait();
      }
      if (HasWorkers())
      {
         Output(L"~CThreadPool() - Unexpected - thread pool still contains threads");
         AbandonWorkerThreads();
      }
      // Workers still removing themselves finish first (the last one signals).
      m_poolEmptyEvent.Wait();
      WaitForLeavingThreads();
      DiscardQueuedItems();
   }
   catch (...)
   {
   }
}

void CThreadPool::WaitForShutdownToComplete(std::uint32_t milliseconds, bool terminate)
{
   InitiateShutdown();
   if (!Wait(milliseconds) && terminate)
   {
      Output(L"Terminating worker threads");
      TerminateWorkerThreads();
   }
   Wait();
}

std::uint32_t CThreadPool::AbandonedThreadCount()
{
   return CThreadPoolGraveyard::RunningThreads();
}

template <class GiveUp> void CThreadPool::ForEachAbandonedWorker(GiveUp giveUp)
{
   WorkerThread* pWorker = m_pWorkers;
   while (pWorker)
   {
      // A stopping worker cannot unlink itself while the lock is held, so the
      // successor stays valid.
      WorkerThread* const pNext = pWorker->m_pNext;
      if (pWorker->Abandon())
      {
         giveUp(pWorker);
      }
      pWorker = pNext;
   }
}

void CThreadPool::TerminateWorkerThreads()
{
   CCriticalSection::Owner lock(m_criticalSection);
   ForEachAbandonedWorker(
       [this](WorkerThread* pWorker)
       {
          Output(L"Terminating thread");
          pWorker->Terminate(0);
          RemoveWorker(pWorker, true);
       });
}

void CThreadPool::HandleDormantThreads()
{
   const std::int64_t threads = m_threadCount.load(std::memory_order_acquire);
   if (threads <= static_cast<std::int64_t>(m_minThreads))
   {
      return;
   }
   const std::int64_t dormant = threads - m_processingCount.load(std::memory_order_acquire);
   if (dormant > static_cast<std::int64_t>(m_maxDormantThreads))
   {
      const std::int64_t exits = (dormant - m_maxDormantThreads) / 2 + 1;
      for (std::int64_t i = 0; i < exits; ++i)
      {
         PostToWorkers(0, 0, nullptr);
      }
   }
}

// The pool thread's hand-over loop is the pool's serial stage: it asks for a higher priority
// than the threads around it, so that they do not take its core; the workers it starts inherit
// it, as every hand-over waits for one of them to take the item. Where that is not allowed it
// says so, once per process, and the workers stay at its priority too (lowering them cost
// kelvane a tenth of its echoes); an owner may lower the threads that feed the pool instead,
// which needs no privilege.
void CThreadPool::KeepPoolThreadAhead()
{
   if (Platform::ChangeCallingThreadNice(-kPoolThreadLead) == 0)
   {
      return;
   }
   static std::atomic<bool> traced{false};
   if (!traced.exchange(true, std::memory_order_relaxed))
   {
      Output(L"CThreadPool::Run() - The pool thread's priority cannot be raised here: it runs at "
             L"its workers' priority");
   }
}

int CThreadPool::Run()
{
   try
   {
      KeepPoolThreadAhead();
      for (std::uint32_t i = 0; i < m_initialThreads; ++i)
      {
         StartWorkerThread();
      }

      std::uint32_t lastMaintenance = TickCount();
      for (;;)
      {
         if (m_shutdownEvent.Wait(0))
         {
            break;
         }
         std::uintptr_t completionKey = 0;
         std::uint32_t numBytes = 0;
         void* pOverlapped = nullptr;
         const bool gotItem =
             m_requestPort.GetStatus(completionKey, numBytes, pOverlapped, m_poolMaintenancePeriod);
         if (m_shutdownEvent.Wait(0))
         {
            if (gotItem && completionKey != 0)
            {
               DiscardItem(completionKey, numBytes, pOverlapped);
            }
            break;
         }
         if (gotItem)
         {
#if VELMORA_STAGE_TIMES
            if (completionKey != 0)
            {
               OnItemTaken(completionKey, numBytes, pOverlapped);
            }
#endif
            HandleDispatch(completionKey, numBytes, pOverlapped);
            if (TickCount() - lastMaintenance >= m_poolMaintenancePeriod)
            {
               HandleDormantThreads();
               lastMaintenance = TickCount();
            }
         }
         else
         {
            HandleDormantThreads();
         }
      }

      // One exit packet per worker in the list, not per counted worker: a
      // worker started a moment ago may not have counted itself yet, and
      // would otherwise wait for a packet that never comes. A surplus packet
      // (for a worker already leaving) stays unread in the port.
      std::uint32_t workers = 0;
      {
         CCriticalSection::Owner lock(m_criticalSection);
         for (const WorkerThread* worker = m_pWorkers; worker; worker = worker->m_pNext)
         {
            ++workers;
         }
      }
      for (std::uint32_t i = 0; i < workers; ++i)
      {
         PostToWorkers(0, 0, nullptr);
      }
      m_poolEmptyEvent.Wait();
      WaitForLeavingThreads();
      // Items queued behind the shutdown (and any a worker's last item has
      // queued) are never processed; what they hold goes back now, while
      // whatever it refers to is still there.
      DiscardQueuedItems();
   }
   catch (const CException& e)
   {
      TraceException(kPoolPrefix, e);
   }
   catch (...)
   {
      TraceUnexpected(kPoolPrefix);
   }
   return 0;
}

void CThreadPool::StartWorkerThread()
{
   WorkerThread* const pWorker =
       CreateWorkerThread(*m_dispatchPort, m_dispatchCompleteEvent, *this).release();

   // The lock is held until Start has returned: a worker may end and delete
   // itself at once, and it can only do so under this lock, so Start never
   // writes to a worker that is gone.
   CCriticalSection::Owner lock(m_criticalSection);
   if (!m_pWorkers)
   {
      m_poolEmptyEvent.Reset();
   }
   pWorker->m_pNext = m_pWorkers;
   if (m_pWorkers)
   {
      m_pWorkers->m_pPrevious = pWorker;
   }
   m_pWorkers = pWorker;
   try
   {
      pWorker->Start();
   }
   catch (...)
   {
      // No thread will ever remove this worker.
      UnlinkWorker(pWorker);
      delete pWorker;
      if (!m_pWorkers && m_departingThreads == 0)
      {
         m_poolEmptyEvent.Set();
      }
      throw;
   }
}

void CThreadPool::HandleDispatch(std::uintptr_t completionKey, std::uint32_t numBytes,
                                 void* overlapped)
{
   m_dispatchCompleteEvent.Reset();
   if (PostToWorkers(completionKey, numBytes, overlapped))
   {
      return;
   }

   std::int64_t timeout = m_dispatchTimeout;
   if (m_processingCount.load(std::memory_order_acquire) == static_cast<std::int64_t>(m_maxThreads))
   {
      timeout += m_maxThreadsDispatchTimeout;
   }
   if (m_dispatchTimeout == kInfinite || m_maxThreadsDispatchTimeout == kInfinite)
   {
      timeout = -1;
   }

   const Platform::EventRef events[] = {m_dispatchCompleteEvent.GetEvent(),
                                        m_shutdownEvent.GetEvent()};
   bool threadStarted = false;
   for (;;)
   {
      const std::uint32_t result = Platform::WaitAny(events, timeout, m_takenSpin);
      if (result == Platform::kWAIT_OBJECT_0 || result == Platform::kWAIT_OBJECT_0 + 1)
      {
         return;
      }
      if (result != Platform::kWAIT_TIMEOUT)
      {
         throw CWin32Exception(L"CThreadPool::Dispatch() - WaitForMultipleObjects",
                               Platform::GetLastError());
      }
      const std::int32_t threads = m_threadCount.load(std::memory_order_acquire);
      if (!threadStarted && m_processingCount.load(std::memory_order_acquire) == threads &&
          threads < static_cast<std::int64_t>(m_maxThreads))
      {
         StartWorkerThread();
         threadStarted = true;
      }
   }
}

bool CThreadPool::PostToWorkers(std::uintptr_t completionKey, std::uint32_t numBytes,
                                void* overlapped)
{
   // Credited before the post: the worker handed the packet may dequeue it
   // before PostStatusToWaiter has even returned.
   m_handOverCredit.fetch_add(1, std::memory_order_acq_rel);
   bool handedOver = false;
   try
   {
      handedOver = m_dispatchPort->PostStatusToWaiter(completionKey, numBytes, overlapped);
   }
   catch (...)
   {
      SettleHandOver();
      throw;
   }
   if (handedOver)
   {
      return true;
   }
   // Queued: the credit comes back, unless a dequeue since the post has used
   // it. Such a dequeue would have set the event for this hand-over.
   return !SettleHandOver();
}

bool CThreadPool::SettleHandOver()
{
   std::int64_t credit = m_handOverCredit.load(std::memory_order_acquire);
   while (credit > 0)
   {
      if (m_handOverCredit.compare_exchange_weak(credit, credit - 1, std::memory_order_acq_rel))
      {
         return true;
      }
   }
   return false;
}

void CThreadPool::DiscardQueuedItems()
{
   m_discarding.store(true, std::memory_order_seq_cst);
   DiscardPort(m_requestPort);
   DiscardPort(*m_dispatchPort);
}

void CThreadPool::DiscardPort(CIOCompletionPort& port)
{
   for (;;)
   {
      std::uintptr_t completionKey = 0;
      std::uint32_t numBytes = 0;
      void* pOverlapped = nullptr;
      std::uint32_t error = 0;
      if (port.GetStatus(completionKey, numBytes, pOverlapped, error, 0))
      {
         // Key 0: a wake-up or exit packet, which holds nothing.
         if (completionKey != 0)
         {
            DiscardItem(completionKey, numBytes, pOverlapped);
         }
      }
      else if (error == Platform::kWAIT_TIMEOUT)
      {
         return;
      }
      // Otherwise a packet of a failed operation: no item of Dispatch.
   }
}

void CThreadPool::DiscardItem(std::uintptr_t completionKey, std::uint32_t numBytes,
                              void* overlapped)
{
   try
   {
      OnItemDiscarded(completionKey, numBytes, overlapped);
   }
   catch (const CException& e)
   {
      TraceException(kPoolPrefix, e);
   }
   catch (...)
   {
      TraceUnexpected(kPoolPrefix);
   }
}

void CThreadPool::RemoveWorker(WorkerThread* worker, bool abandoned)
{
   m_threadCount.fetch_sub(1, std::memory_order_acq_rel);
   {
      CCriticalSection::Owner lock(m_criticalSection);
      UnlinkWorker(worker);
      if (abandoned)
      {
         ++m_abandonedThreads;
         CThreadPoolGraveyard::Keep(worker);
      }
      else
      {
         std::erase_if(m_leavingThreads, [](const Platform::NativeThread& thread)
                       { return thread.Wait(0) == Platform::kWAIT_OBJECT_0; });
         m_leavingThreads.push_back(worker->GetHandle().Duplicate());
         delete worker;
      }
      ++m_departingThreads;
   }

   try
   {
      OnThreadStopped();
   }
   catch (const CException& e)
   {
      TraceException(kWorkerPrefix, e);
   }
   catch (...)
   {
      TraceUnexpected(kWorkerPrefix);
   }

   // Signalled only once no worker can touch the pool any more: after this
   // the owner may destroy it.
   CCriticalSection::Owner lock(m_criticalSection);
   if (--m_departingThreads == 0 && !m_pWorkers)
   {
      m_poolEmptyEvent.Set();
   }
}

void CThreadPool::WaitForLeavingThreads()
{
   std::vector<Platform::NativeThread> leaving;
   {
      CCriticalSection::Owner lock(m_criticalSection);
      leaving.swap(m_leavingThreads);
   }
   for (const Platform::NativeThread& thread : leaving)
   {
      thread.Wait(-1);
   }
}

void CThreadPool::UnlinkWorker(WorkerThread* worker)
{
   if (worker->m_pPrevious)
   {
      worker->m_pPrevious->m_pNext = worker->m_pNext;
   }
   else
   {
      m_pWorkers = worker->m_pNext;
   }
   if (worker->m_pNext)
   {
      worker->m_pNext->m_pPrevious = worker->m_pPrevious;
   }
   worker->m_pNext = nullptr;
   worker->m_pPrevious = nullptr;
}

void CThreadPool::AbandonWorkerThreads()
{
   CCriticalSection::Owner lock(m_criticalSection);
   ForEachAbandonedWorker(
       [this](WorkerThread* pWorker)
       {
          pWorker->Terminate(0);
          m_threadCount.fetch_sub(1, std::memory_order_acq_rel);
          UnlinkWorker(pWorker);
          ++m_abandonedThreads;
          CThreadPoolGraveyard::Keep(pWorker);
       });
   if (!m_pWorkers && m_departingThreads == 0)
   {
      m_poolEmptyEvent.Set();
   }
}

bool CThreadPool::HasWorkers()
{
   CCriticalSection::Owner lock(m_criticalSection);
   return m_pWorkers != nullptr;
}

} // namespace Velmora::Win32
