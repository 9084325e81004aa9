// A stand-in for the echo worker pool (server/ThreadPool.h), so that the echo
// server's message framing (server/EchoServer.cpp) can be fuzzed without
// worker threads: dispatched messages wait in a queue that the fuzz target
// runs, and the "workers" echo them exactly as the pool's do (in-order list
// per connection, one write per message, the message given up afterwards).
// The per-connection list is made and deleted as the real pool does. Each
// definition follows the declaration in server/ThreadPool.h.

#include <fuzz/support/EchoFramingStubs.h>

#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/InOrderBufferList.h>
#include <Win32/NamedIndex.h>
#include <Win32/SharedCriticalSection.h>
#include <server/ThreadPool.h>

#include <memory>

namespace EchoFramingFuzz
{

World& GetWorld()
{
   static World world;
   return world;
}

namespace
{

void Echo(Velmora::Socket::CAsyncSocket* socket, Velmora::Socket::CBuffer* message)
{
   try
   {
      socket->Write(reinterpret_cast<const char*>(message->GetData()), message->GetUsed());
   }
   catch (const Velmora::Win32::CException&)
   {
      // A connection already shut down takes no more echoes.
   }
   message->Release();
}

} // namespace

void RunWorkers()
{
   World& world = GetWorld();
   std::vector<WorkItem> items;
   items.swap(world.queue);
   for (const WorkItem& item : items)
   {

      for (Velmora::Socket::CBuffer* next = item.list->GetNext(item.buffer); next != nullptr;
           next = item.list->ProcessAndGetNext())
      {
         Echo(item.socket, next);
      }
   }
}

} // namespace EchoFramingFuzz

namespace Velmora::Kelvane
{

CThreadPool::CThreadPool(Win32::ISharedCriticalSection& locks, Win32::CNamedIndex& slotRegistry,
                         std::uint32_t initialThreads, std::uint32_t minThreads,
                         std::uint32_t maxThreads, std::uint32_t maxDormantThreads,
                         std::uint32_t poolMaintenancePeriod, std::uint32_t dispatchTimeout,
                         std::uint32_t maxThreadsDispatchTimeout)
    : Win32::CThreadPool(initialThreads, minThreads, maxThreads, maxDormantThreads,
                         poolMaintenancePeriod, dispatchTimeout, maxThreadsDispatchTimeout),
      m_perConnectionDataIndex(
          static_cast<std::uint32_t>(slotRegistry.Add(L"CThreadPool::PerConnectionDataIndex"))),
      m_locks(locks)
{
}

CThreadPool::~CThreadPool() = default;

void CThreadPool::OnConnectionEstablished(Socket::CAsyncSocket* socket, const Socket::CBuffer*)
{
   auto list = std::make_unique<Socket::CInOrderBufferList>(
       m_locks.GetCriticalSection(reinterpret_cast<std::uintptr_t>(socket)));
   delete GetPerConnectionData(socket);
   socket->SetUserData(m_perConnectionDataIndex, list.release());
}

void CThreadPool::OnSocketReleased(Socket::CAsyncSocket* socket)
{
   Socket::CInOrderBufferList* list = GetPerConnectionData(socket);
   socket->SetUserData(m_perConnectionDataIndex, nullptr);
   delete list;
}

Socket::CInOrderBufferList*
CThreadPool::GetPerConnectionData(const Socket::CAsyncSocket* socket) const
{
   return static_cast<Socket::CInOrderBufferList*>(socket->GetUserData(m_perConnectionDataIndex));
}

void CThreadPool::DispatchConnectionClosing(Socket::CAsyncSocket*) {}

void CThreadPool::DispatchMessageReady(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer)
{
   EchoFramingFuzz::World& world = EchoFramingFuzz::GetWorld();
   buffer->AddRef();
   world.queue.push_back({socket, buffer, GetPerConnectionData(socket)});
   ++world.dispatched;
   if (world.immediate)
   {
      EchoFramingFuzz::RunWorkers();
   }
}

// The world's queue stands in for the pool's ports, so the pool never holds an item.
void CThreadPool::OnItemDiscarded(std::uintptr_t, std::uint32_t, void*) {}

std::unique_ptr<Win32::CThreadPool::WorkerThread>
CThreadPool::CreateWorkerThread(Win32::CIOCompletionPort&, Win32::CEvent&, Win32::CThreadPool&)
{
   return nullptr;
}

} // namespace Velmora::Kelvane
