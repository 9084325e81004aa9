// The worker side of CThreadPool: the loop that takes packets from the
// dispatch port, and the states by which a worker can be given up safely.

#include <Win32/ThreadPool.h>

#include <Platform/IO/CompletionQueue.h>

#include <Win32/Exception.h>
#include <Win32/ThreadPoolGraveyard.h>

#include <exception>

namespace Velmora::Win32
{

namespace
{

void TraceException(const wchar_t* prefix, const CException& e)
{
   Output(std::wstring(prefix) + L"Exception: " + e.Where() + L" - " + e.Message());
}

void TraceUnexpected(const wchar_t* prefix)
{
   Output(std::wstring(prefix) + L"Unexpected exception");
}

constexpr const wchar_t* kWorkerPrefix = L"CThreadPool::WorkerThread::Run() - ";

} // namespace

CThreadPool::WorkerThread::WorkerThread(CIOCompletionPort& dispatchPort,
                                        CEvent& dispatchCompleteEvent, CThreadPool& pool)
    : m_dispatchCompleteEvent(dispatchCompleteEvent), m_dispatchPort(dispatchPort), m_pool(pool)
{
}

CThreadPool::WorkerThread::~WorkerThread() = default;

template <typename Call> bool CThreadPool::WorkerThread::CallOutsidePool(Call&& call)
{
   LeavePool();
   std::exception_ptr failure;
   try
   {
      call();
   }
   catch (...)
   {
      failure = std::current_exception();
   }
   if (!ReturnToPool())
   {
      return false;
   }
   if (failure)
   {
      std::rethrow_exception(failure);
   }
   return true;
}

int CThreadPool::WorkerThread::Run()
{
   m_pool.m_threadCount.fetch_add(1, std::memory_order_acq_rel);
   try
   {
      m_pool.OnThreadStarted();
      bool initialised = false;
      if (!CallOutsidePool([&] { initialised = Initialise(); }))
      {
         return 0;
      }
      if (initialised)
      {
         m_pool.OnThreadInitialised();
         if (!ProcessPackets() || !CallOutsidePool([&] { Shutdown(); }))
         {
            return 0;
         }
      }
   }
   catch (const CException& e)
   {
      TraceException(kWorkerPrefix, e);
   }
   catch (...)
   {
      TraceUnexpected(kWorkerPrefix);
   }

   m_state.store(kStopping, std::memory_order_release);
   m_state.notify_all();
   // This thread takes no more packets: it stops counting as a consumer of
   // the dispatch port now, while the port surely exists. Its thread-exit
   // hook would do so only after the pool may already have been destroyed
   // (the last worker to remove itself lets the owner go on).
   Platform::CompletionQueue::ConsumerEnds();
   // Deletes this object.
   m_pool.RemoveWorker(this, false);
   return 0;
}

bool CThreadPool::WorkerThread::ProcessPackets()
{
   for (;;)
   {
      std::uintptr_t completionKey = 0;
      std::uint32_t numBytes = 0;
      void* pOverlapped = nullptr;
      if (!CallOutsidePool([&] { TakePacket(completionKey, numBytes, pOverlapped); }))
      {
         return false;
      }
      // Any packet, an exit packet too, completes the pool thread's hand-over,
      // unless the pool thread counted this one as taken when it posted it.
      if (!m_pool.SettleHandOver())
      {
         m_dispatchCompleteEvent.Set();
      }
      if (completionKey == 0)
      {
         return true;
      }
      if (!HandleItem(completionKey, numBytes, pOverlapped))
      {
         return false;
      }
   }
}

void CThreadPool::WorkerThread::TakePacket(std::uintptr_t& completionKey, std::uint32_t& numBytes,
                                           void*& overlapped)
{
   // Blocks at once: the pool thread hands items straight to blocked workers,
   // so looking for work first would only burn a processor while it is idle.
   m_dispatchPort.GetStatus(completionKey, numBytes, overlapped);
}

bool CThreadPool::WorkerThread::HandleItem(std::uintptr_t completionKey, std::uint32_t numBytes,
                                           void* overlapped)
{
   bool counted = false;
   try
   {
      m_pool.OnReceivedMessage();
      m_pool.m_processingCount.fetch_add(1, std::memory_order_acq_rel);
      counted = true;
      m_pool.OnProcessingStarted();
      if (!CallOutsidePool([&] { Process(completionKey, numBytes, overlapped); }))
      {
         return false;
      }
      counted = false;
      m_pool.m_processingCount.fetch_sub(1, std::memory_order_acq_rel);
      m_pool.OnProcessingStopped();
   }
   catch (const CException& e)
   {
      TraceException(kWorkerPrefix, e);
   }
   catch (...)
   {
      TraceUnexpected(kWorkerPrefix);
   }

   if (counted)
   {
      // Process (or OnProcessingStarted) failed: the count still comes back.
      m_pool.m_processingCount.fetch_sub(1, std::memory_order_acq_rel);
      try
      {
         m_pool.OnProcessingStopped();
      }
      catch (const CException& e)
      {
         TraceException(kWorkerPrefix, e);
      }
      catch (...)
      {
         TraceUnexpected(kWorkerPrefix);
      }
   }
   return true;
}

void CThreadPool::WorkerThread::LeavePool()
{
   m_state.store(kOutsidePool, std::memory_order_release);
   // Only a terminating thread ever waits on the state.
   m_state.notify_all();
}

bool CThreadPool::WorkerThread::ReturnToPool()
{
   std::uint32_t expected = kOutsidePool;
   if (m_state.compare_exchange_strong(expected, kInPool, std::memory_order_acq_rel))
   {
      return true;
   }
   // Abandoned: the pool, this object's references and maybe the pool itself
   // are no longer ours. Only the graveyard, which lives as long as the
   // process, is touched on the way out.
   CThreadPoolGraveyard::ThreadEnding();
   return false;
}

bool CThreadPool::WorkerThread::Abandon()
{
   std::uint32_t state = m_state.load(std::memory_order_acquire);
   for (;;)
   {
      switch (state)
      {
      case kOutsidePool:
         // Counted first: the thread may come back and leave at once.
         CThreadPoolGraveyard::ThreadGivenUp();
         if (m_state.compare_exchange_weak(state, kAbandoned, std::memory_order_acq_rel))
         {
            return true;
         }
         CThreadPoolGraveyard::GiveUpCancelled();
         break;
      case kInPool:
         // Busy with the pool for a moment (counters, notifications); it
         // leaves again or starts stopping.
         m_state.wait(kInPool, std::memory_order_acquire);
         state = m_state.load(std::memory_order_acquire);
         break;
      default:
         return false;
      }
   }
}

} // namespace Velmora::Win32
