#pragma once

// The echo worker pool: the framework's self-sizing thread pool doing the
// echo work off the I/O threads. The echo servers hand it complete messages
// and requests to close connections; its workers write each connection's
// messages back in the order they arrived, and close connections gracefully.
// One pool serves both echo servers.

#include <server/MessageSink.h>

#include <Win32/ThreadPool.h>

#include <cstdint>
#include <memory>

namespace Velmora::Win32
{
class CNamedIndex;
class ISharedCriticalSection;
} // namespace Velmora::Win32

namespace Velmora::Kelvane
{

// Work items: completion key = the socket, bytes = the event code, overlapped
// pointer = the message buffer (or null). Each item holds one reference to
// its socket and one to its buffer, which the worker gives back.
class CThreadPool : public Win32::CThreadPool, public IMessageSink
{
public:
   // The event code of a work item.
   enum Event : std::uint32_t
   {
      ConnectionClosing = 0,
      MessageReady = 1
   };

   class WorkerThread;

   // The start-up thread, before the socket allocator exists: registers
   // "CThreadPool::PerConnectionDataIndex" in `slotRegistry` (throws if it is
   // there already or the registry is locked). `locks` must outlive the pool.
   CThreadPool(Win32::ISharedCriticalSection& locks, Win32::CNamedIndex& slotRegistry,
               std::uint32_t initialThreads, std::uint32_t minThreads, std::uint32_t maxThreads,
               std::uint32_t maxDormantThreads, std::uint32_t poolMaintenancePeriod,
               std::uint32_t dispatchTimeout, std::uint32_t maxThreadsDispatchTimeout);

   // The owner, usually after WaitForShutdownToComplete: first stops the pool
   // thread and the workers (as the framework pool's destructor does), so that
   // none of them calls into this pool once its part is gone, and gives back
   // the references of the items that were never processed.
   ~CThreadPool() override;

   // The accept thread, before the connection's first receive is posted:
   // creates the connection's in-order message list on the socket's own
   // shared lock and puts it, with `server`, into the socket's slot.
   // `address` is not used.
   void OnConnectionEstablished(Socket::CAsyncSocket* socket, const Socket::CBuffer* address,
                                CSocketServer* server) final;

   // The thread releasing the socket, when no work item refers to it any
   // more: deletes the connection's list, which releases (and traces) any
   // message still parked in it.
   void OnSocketReleased(Socket::CAsyncSocket* socket) final;

   // Any thread holding a reference: the connection's list (null before
   // OnConnectionEstablished).
   Socket::CInOrderBufferList* GetPerConnectionData(const Socket::CAsyncSocket* socket) const final;

   // Any thread holding a reference: the echo server that accepted the
   // connection (null before OnConnectionEstablished, or if it had none).
   CSocketServer* GetEchoServer(const Socket::CAsyncSocket* socket) const;

   // The thread dropping the socket's last reference (OnConnectionClosing):
   // queues a graceful close of the connection.
   void DispatchConnectionClosing(Socket::CAsyncSocket* socket) final;

   // Any thread holding references to both: queues the message (its sequence
   // number orders it within its connection) to be echoed. The caller keeps
   // its own references. The message counts kPendingBytesPerMessage on the
   // socket (back-pressure) until a worker takes it out of the connection's
   // list, echoed or given up.
   void DispatchMessageReady(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) final;

   // The sockets' user-data slot holding the lists.
   std::uint32_t GetPerConnectionDataIndex() const { return m_perConnectionDataIndex; }

#if VELMORA_STAGE_TIMES
   // Any thread holding a reference: the connection's stamps, kept beside its list.
   StageTimes::CConnectionStamps* GetStageStamps(const Socket::CAsyncSocket* socket) const final;
#endif

private:
   // What the socket's slot holds: the connection's list and its server.
   struct Connection;
   Connection* GetConnection(const Socket::CAsyncSocket* socket) const;

   // Any thread: takes the item's references and queues it. Throws CException
   // for a message item without a buffer (no reference is kept then).
   void DoDispatch(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer, Event event);

   // The thread discarding an item that will never be processed (see the
   // framework pool): gives back the item's socket and buffer references. A
   // socket whose last reference goes here closes as on any last release; the
   // socket of a discarded ConnectionClosing item, already closing, is reset.
   void OnItemDiscarded(std::uintptr_t completionKey, std::uint32_t numBytes,
                        void* overlapped) override;

   // Any thread: gives back a work item's references; the buffer's even if
   // the socket's release throws (which it then rethrows).
   static void ReleaseReferences(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer);

   // The pool thread: a new echo worker.
   std::unique_ptr<Win32::CThreadPool::WorkerThread>
   CreateWorkerThread(Win32::CIOCompletionPort& dispatchPort, Win32::CEvent& dispatchCompleteEvent,
                      Win32::CThreadPool& pool) override;

#if VELMORA_STAGE_TIMES
   // The pool thread: stamps a message as taken from the request port.
   void OnItemTaken(std::uintptr_t completionKey, std::uint32_t numBytes,
                    void* overlapped) noexcept override;
#endif

   const std::uint32_t m_perConnectionDataIndex;
   Win32::ISharedCriticalSection& m_locks;
#if VELMORA_STAGE_TIMES
   const std::uint32_t m_stageStampsIndex;
#endif
};

} // namespace Velmora::Kelvane
