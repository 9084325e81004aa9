#include <Socket/IOPool.h>

#include <Platform/Sync/ThreadPriority.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

namespace Velmora::Socket
{

using Win32::CException;
using Win32::CSEHException;

namespace
{
// The single-worker pool whose worker is this thread and is inside a handler now (see
// CIOPool::SetSingleWorker); null on every other thread.
thread_local constinit CIOPool* t_handling = nullptr;
} // namespace

// One worker: drains the pool's port until it dequeues a stop packet (key 0)
// or a handler throws.
class CIOPool::WorkerThread : public Win32::CThread
{
public:
   // The thread calling Start.
   explicit WorkerThread(CIOPool& pool) : m_pool(pool) { m_pool.OnThreadCreated(); }

   // The thread calling Stop, after the thread has ended.
   ~WorkerThread() override { m_pool.OnThreadDestroyed(); }

private:
   int Run() override;

   CIOPool& m_pool;
};

int CIOPool::WorkerThread::Run()
{
   CSEHException::Translator translator;
   if (m_pool.m_workerNice != 0)
   {
      Platform::ChangeCallingThreadNice(m_pool.m_workerNice);
   }

   // One protected region around the whole loop: an exception from a handler
   // ends this worker after one report, and the pool does not replace it.
   try
   {
      for (;;)
      {
         std::uintptr_t key = 0;
         std::uint32_t bytes = 0;
         void* overlapped = nullptr;
         std::uint32_t error = 0;

         const bool dequeued = m_pool.m_iocp.GetStatus(key, bytes, overlapped, &error);
         auto* handler = reinterpret_cast<IIOCompletionHandler*>(key);
         if (!dequeued && handler != nullptr)
         {
            handler->HandleError(error);
         }
         // Key 0 is the stop packet; a failed wait that dequeued nothing
         // also leaves it at 0.
         if (handler == nullptr)
         {
            break;
         }
         m_pool.Handle(key, overlapped, bytes, error);
      }
   }
   catch (const CException& e)
   {
      m_pool.OnError(L"CIOPool::WorkerThread::Run() - Exception: " + e.Where() + L" - " +
                     e.Message());
   }
   catch (const CSEHException& e)
   {
      m_pool.OnError(L"CIOPool::WorkerThread::Run() - SEH Exception: " + e.Where() + L" - " +
                     e.Message());
   }
   catch (...)
   {
      m_pool.OnError(L"CIOPool::WorkerThread::Run() - Unexpected exception");
   }
   // A handler that threw may leave packets of its own behind: they keep their references,
   // in the port, for Stop's caller to see.
   t_handling = nullptr;
   try
   {
      m_pool.PostOwnPackets();
   }
   catch (...)
   {
      m_pool.OnError(L"CIOPool::WorkerThread::Run() - Own packets lost");
   }
   return 0;
}

void CIOPool::Handle(std::uintptr_t key, void* overlapped, std::uint32_t bytes, std::uint32_t error)
{
   auto* handler = reinterpret_cast<IIOCompletionHandler*>(key);
   OnThreadBeginProcessing();
   t_handling = m_singleWorker ? this : nullptr;
   handler->HandleOperation(overlapped, bytes, error);
   t_handling = nullptr;
   OnThreadEndProcessing();
   if (m_ownCount != 0)
   {
      RunOwnPackets();
   }
}

void CIOPool::RunOwnPackets()
{
   for (std::size_t run = 0; m_ownCount != 0; ++run)
   {
      if (run == kOwnPacketsInARow)
      {
         PostOwnPackets();
         return;
      }
      const OwnPacket packet = m_own[m_ownHead];
      m_ownHead = (m_ownHead + 1) % kOwnPackets;
      --m_ownCount;
      auto* handler = reinterpret_cast<IIOCompletionHandler*>(packet.key);
      OnThreadBeginProcessing();
      t_handling = this;
      handler->HandleOperation(packet.overlapped, packet.bytes, 0);
      t_handling = nullptr;
      OnThreadEndProcessing();
   }
}

void CIOPool::PostOwnPackets()
{
   while (m_ownCount != 0)
   {
      const OwnPacket packet = m_own[m_ownHead];
      m_ownHead = (m_ownHead + 1) % kOwnPackets;
      --m_ownCount;
      m_iocp.PostStatus(packet.key, packet.bytes, packet.overlapped);
   }
}

void CIOPool::SetSingleWorker()
{
   if (m_threadCount != 1)
   {
      throw CException(L"CIOPool::SetSingleWorker()", L"The pool has more than one worker");
   }
   if (m_threads[0] != nullptr)
   {
      throw CException(L"CIOPool::SetSingleWorker()", L"Already started");
   }
   m_singleWorker = true;
}

CIOPool::CIOPool(std::uint32_t threadCount)
    : m_threadCount(threadCount != 0 ? threadCount : 2 * Win32::GetNumberOfProcessors()), m_iocp(0),
      m_threads(m_threadCount)
{
   // A handler's first packets are mostly its own connection's next steps (the send and
   // the next receive after a receive, the completion after a send): the worker takes them
   // itself when the handler returns, rather than waking other workers that would then
   // contend for the same socket's locks. Handlers never wait for packets.
   m_iocp.Queue().SetKeepConsumerPosts(true);
}

CIOPool::~CIOPool()
{
   try
   {
      Stop();
   }
   catch (...)
   {
      // Posting to our own port does not fail short of running out of
      // memory; a destructor has nowhere to report it.
   }
}

void CIOPool::Start()
{
   if (m_threads[0] != nullptr)
   {
      throw CException(L"", L"Already started");
   }
   for (auto& thread : m_threads)
   {
      thread = std::make_unique<WorkerThread>(*this);
      try
      {
         thread->Start();
      }
      catch (...)
      {
         // A worker that never ran must not be waited for by Stop; the ones
         // already running stay and Stop ends them.
         thread.reset();
         throw;
      }
   }
}

void CIOPool::Stop()
{
   for (std::uint32_t i = 0; i < m_threadCount; ++i)
   {
      PostStopPacket();
   }
   for (auto& thread : m_threads)
   {
      if (thread != nullptr)
      {
         // One more stop packet for this worker in case an earlier one went
         // to a worker that was already on its way out.
         PostStopPacket();
         thread->Wait();
         thread.reset();
      }
   }
}

void CIOPool::Dispatch(std::uintptr_t key, void* overlapped, std::uint32_t bytes)
{
   if (t_handling == this && m_ownCount != kOwnPackets && key != 0)
   {
      // The single worker, inside a handler: it runs the packet itself once the handler returns.
      m_own[(m_ownHead + m_ownCount) % kOwnPackets] = OwnPacket{key, overlapped, bytes};
      ++m_ownCount;
      return;
   }
   m_iocp.PostStatus(key, bytes, overlapped);
}

void CIOPool::AssociateDevice(int device, std::uintptr_t key)
{
   m_iocp.AssociateDevice(device, key);
}

void CIOPool::OnError(const std::wstring& message)
{
   Win32::Output(message);
}

void CIOPool::PostStopPacket()
{
   m_iocp.PostStatus(0, 0, nullptr);
}

} // namespace Velmora::Socket
