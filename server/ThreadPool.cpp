/*
 * Turns socket events into work items for the echo workers and keeps each connection's state in a
 * user-data slot of its socket. OnConnectionEstablished fills that slot, the dispatch calls and
 * the workers read it, and OnSocketReleased empties it. A message passes through
 * DispatchMessageReady and DoDispatch into the base pool's queue, taking one reference to the
 * socket and one to the buffer with it. Those references come back through ReleaseReferences,
 * whether a worker processed the item or the pool discarded it.
 */
#include <server/ThreadPool.h>

#include <server/WorkerThread.h>

#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/InOrderBufferList.h>
#include <Socket/Reference.h>
#include <Win32/Exception.h>
#include <Win32/NamedIndex.h>
#include <Win32/SharedCriticalSection.h>
#include <server/StageTimes.h>

namespace Velmora::Kelvane
{

// One allocation per connection, so a single slot serves both the list and the server, and both go
// together.
struct CThreadPool::Connection
{
   Connection(Win32::CCriticalSection& lock, CSocketServer* echoServer)
       : list(lock), server(echoServer)
   {
   }

   Socket::CInOrderBufferList list;
   // Not owned; when null, the worker holds no sends back for an echo.
   CSocketServer* const server;
};

// The slots must be registered before RunServer locks the registry, whose slot count then goes to
// the socket allocator.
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
#if VELMORA_STAGE_TIMES
      ,
      m_stageStampsIndex(
          static_cast<std::uint32_t>(slotRegistry.Add(L"CThreadPool::StageStampsIndex")))
#endif
{
}

CThreadPool::~CThreadPool()
{
   // Workers and discarded items call into this part of the pool.
   ShutdownBeforeDestruction();
}

void CThreadPool::OnConnectionEstablished(Socket::CAsyncSocket* socket,
                                          const Socket::CBuffer* /*address*/, CSocketServer* server)
{
   // Keyed by the socket's address, as the socket keys its own lock, so the
   // list and the socket share one lock.
   auto connection = std::make_unique<Connection>(
       m_locks.GetCriticalSection(reinterpret_cast<std::uintptr_t>(socket)), server);
   // Null on a first announcement; a repeated one replaces the old list instead of leaking it.
   delete GetConnection(socket);
   socket->SetUserData(m_perConnectionDataIndex, connection.release());
#if VELMORA_STAGE_TIMES
   delete GetStageStamps(socket);
   socket->SetUserData(m_stageStampsIndex, new StageTimes::CConnectionStamps);
#endif
}

void CThreadPool::OnSocketReleased(Socket::CAsyncSocket* socket)
{
   Connection* connection = GetConnection(socket);
   // The slot is cleared because OnConnectionEstablished deletes whatever it finds there; a stale
   // pointer would be deleted twice if this socket object served another connection.
   socket->SetUserData(m_perConnectionDataIndex, nullptr);
   delete connection;
#if VELMORA_STAGE_TIMES
   StageTimes::CConnectionStamps* stamps = GetStageStamps(socket);
   socket->SetUserData(m_stageStampsIndex, nullptr);
   delete stamps;
#endif
}

#if VELMORA_STAGE_TIMES
StageTimes::CConnectionStamps* CThreadPool::GetStageStamps(const Socket::CAsyncSocket* socket) const
{
   return static_cast<StageTimes::CConnectionStamps*>(socket->GetUserData(m_stageStampsIndex));
}

void CThreadPool::OnItemTaken(std::uintptr_t completionKey, std::uint32_t numBytes,
                              void* overlapped) noexcept
{
   const auto* socket = reinterpret_cast<const Socket::CAsyncSocket*>(completionKey);
   StageTimes::CConnectionStamps* stamps = GetStageStamps(socket);
   // The event is tested before the cast, since a closing item carries no buffer and so no
   // sequence number.
   if (numBytes == MessageReady && overlapped != nullptr && stamps != nullptr)
   {
      stamps->TakenByPool(static_cast<const Socket::CBuffer*>(overlapped)->GetSequenceNumber());
   }
}
#endif

CThreadPool::Connection* CThreadPool::GetConnection(const Socket::CAsyncSocket* socket) const
{
   return static_cast<Connection*>(socket->GetUserData(m_perConnectionDataIndex));
}

// The pointer leads into the Connection, so it is good only until OnSocketReleased; a work item's
// socket reference holds that off. On null, ProcessMessages throws.
Socket::CInOrderBufferList*
CThreadPool::GetPerConnectionData(const Socket::CAsyncSocket* socket) const
{
   Connection* connection = GetConnection(socket);
   return connection != nullptr ? &connection->list : nullptr;
}

CSocketServer* CThreadPool::GetEchoServer(const Socket::CAsyncSocket* socket) const
{
   const Connection* connection = GetConnection(socket);
   return connection != nullptr ? connection->server : nullptr;
}

void CThreadPool::DispatchConnectionClosing(Socket::CAsyncSocket* socket)
{
   DoDispatch(socket, nullptr, ConnectionClosing);
}

void CThreadPool::DispatchMessageReady(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer)
{
   const std::uint32_t pending = buffer != nullptr ? kPendingBytesPerMessage : 0;
#if VELMORA_STAGE_TIMES
   if (StageTimes::CConnectionStamps* stamps = GetStageStamps(socket); stamps && buffer)
   {
      // Stamped before queueing, as a worker may take the message before DoDispatch returns.
      stamps->Dispatched(buffer->GetSequenceNumber());
   }
#endif
   // Counted before queueing for the same reason: a worker could otherwise subtract the message's
   // bytes before they were added. If queueing fails, no worker will subtract them, so the handler
   // below does.
   socket->AddPendingBytes(pending);
   try
   {
      DoDispatch(socket, buffer, MessageReady);
   }
   catch (...)
   {
      socket->RemovePendingBytes(pending);
      throw;
   }
}

void CThreadPool::DoDispatch(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer, Event event)
{
   // The item's references; they go back at once if nothing is queued. The
   // caller still holds its own, so neither release here is the last.
   auto socketReference = Socket::TReference<Socket::CAsyncSocket>::AddRef(socket);
   auto bufferReference = Socket::TReference<Socket::CBuffer>::AddRef(buffer);
   // For example, MessageReady with a null buffer throws here, and the two local references give
   // back what they took.
   if (!buffer && event != ConnectionClosing)
   {
      throw Win32::CException(
          L"CThreadPool::DoDispatch()",
          L"Unexpected: Only the ConnectionClosing event can have a null pBuffer");
   }

   // Both references must exist by now: a worker can finish the item and release them before this
   // call returns. If it throws, the locals still own them and drop them.
   Dispatch(reinterpret_cast<std::uintptr_t>(socket), event, buffer);
   // The queued item holds them now.
   socketReference.release();
   bufferReference.release();
}

void CThreadPool::OnItemDiscarded(std::uintptr_t completionKey, std::uint32_t /*numBytes*/,
                                  void* overlapped)
{
   ReleaseReferences(reinterpret_cast<Socket::CAsyncSocket*>(completionKey),
                     static_cast<Socket::CBuffer*>(overlapped));
}

void CThreadPool::ReleaseReferences(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer)
{
   // The buffer's goes back after the socket's, even when that one throws.
   const auto bufferReference = Socket::TReference<Socket::CBuffer>::Adopt(buffer);
   // The adopted buffer reference adds no count and is dropped when the scope ends, after this
   // call.
   socket->Release();
}

std::unique_ptr<Win32::CThreadPool::WorkerThread>
CThreadPool::CreateWorkerThread(Win32::CIOCompletionPort& dispatchPort,
                                Win32::CEvent& dispatchCompleteEvent, Win32::CThreadPool& /*pool*/)
{
   // Passes this object rather than the base-typed parameter, because the worker needs this
   // class's per-connection lookups.
   return std::make_unique<WorkerThread>(dispatchPort, dispatchCompleteEvent, *this);
}

} // namespace Velmora::Kelvane
