#pragma once

// The I/O worker pool: the server's one completion port and the fixed set of
// worker threads that drain it. Every packet that comes out of the port,
// whether a finished receive or send of an associated socket or one queued by
// hand with Dispatch, is handed to its completion key, an
// IIOCompletionHandler. The pool knows nothing of sockets or buffers.

#include <Win32/IOCompletionPort.h>
#include <Win32/Thread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Socket
{

// What the rest of the engine sees of the pool.
class IIOPool
{
public:
   // Any thread: queues one packet for `key`, which must not be null (a null
   // key stops a worker).
   virtual void Dispatch(std::uintptr_t key, void* overlapped, std::uint32_t bytes) = 0;

   // Any thread: completions of overlapped operations on `device` arrive with
   // `key`.
   virtual void AssociateDevice(int device, std::uintptr_t key) = 0;

   virtual ~IIOPool() = default;
};

// A completion key. Its address, as std::uintptr_t, is the key.
class IIOCompletionHandler
{
public:
   // An I/O worker, no lock held: a packet for this key was dequeued with a
   // failure status `error`. HandleOperation follows with the same packet.
   virtual void HandleError(std::uint32_t error) = 0;

   // An I/O worker, no lock held: one dequeued packet; `error` is 0 unless
   // the operation failed. Packets of one key may be handled on several
   // workers at once.
   virtual void HandleOperation(void* overlapped, std::uint32_t bytes, std::uint32_t error) = 0;

   virtual ~IIOCompletionHandler() = default;

   // The key under which packets reach `handler`.
   static std::uintptr_t ToKey(IIOCompletionHandler* handler)
   {
      return reinterpret_cast<std::uintptr_t>(handler);
   }
};

class CIOPool : public IIOPool
{
public:
   // Any thread. `threadCount` 0 means two workers per processor. Creates the
   // port; no worker runs until Start.
   explicit CIOPool(std::uint32_t threadCount);

   // The thread that built the pool: Stop, then the port is closed. A class
   // that overrides the hooks calls Stop in its own destructor (or before
   // destruction, as the server does), so no worker raises a hook of a part
   // that is already gone.
   ~CIOPool() override;

   CIOPool(const CIOPool&) = delete;
   CIOPool& operator=(const CIOPool&) = delete;

   // The owning thread, before Start: each worker changes its own priority by `delta` steps of
   // nice when it begins (positive: lower, which needs no privilege), e.g. so that the threads
   // it feeds are not preempted by it. 0 (the default) leaves them alone.
   void SetWorkerNice(int delta) { m_workerNice = delta; }

   // The owning thread, before Start: the most ready sockets one worker's wait for readiness
   // takes and runs itself (Platform::CompletionQueue::SetReadinessBatch; default 8). A pool of
   // one worker has no one to share a burst with and wants a large batch.
   void SetReadinessBatch(std::uint32_t sockets) { m_iocp.Queue().SetReadinessBatch(sockets); }

   // The owning thread, before Start, on a pool of one worker: makes the pool single-threaded
   // by this setting. A packet that its worker dispatches to the pool while it handles one (a
   // connection's next read or write request) does not go through the port: the same worker
   // hands it to its key as soon as the handler returns, in the order dispatched, before it
   // takes anything else from the port; a packet dispatched by any other thread goes through
   // the port as always. Throws CException("CIOPool::SetSingleWorker()", ...) on a pool of more
   // workers or one already started.
   void SetSingleWorker();

   // Any thread: whether SetSingleWorker was called.
   bool IsSingleWorker() const { return m_singleWorker; }

   // The owning thread: starts every worker. Throws CException("", "Already
   // started") while workers exist; a worker that cannot be started is
   // deleted again and its CWin32Exception passed on.
   void Start();

   // The owning thread: ends and deletes every worker; returns once all have
   // ended. Safe to call again.
   void Stop();

   // Any thread. Throws the port's CWin32Exception.
   void Dispatch(std::uintptr_t key, void* overlapped, std::uint32_t bytes) override;

   // Any thread. Throws the port's CWin32Exception.
   void AssociateDevice(int device, std::uintptr_t key) override;

protected:
   // A worker, no lock held: an exception ended that worker. Traces `message`.
   virtual void OnError(const std::wstring& message);

   // The thread calling Start, no lock held: a worker object has been built.
   virtual void OnThreadCreated() {}

   // A worker, no lock held: a packet is about to go to its key.
   virtual void OnThreadBeginProcessing() {}

   // A worker, no lock held: the key has returned (not raised when it threw).
   virtual void OnThreadEndProcessing() {}

   // The thread calling Stop, no lock held: a worker object is being deleted.
   virtual void OnThreadDestroyed() {}

private:
   class WorkerThread;

   // A packet the single worker dispatched to its own pool while handling one (see
   // SetSingleWorker), run by it once the handler returns. Touched by the worker only.
   struct OwnPacket
   {
      std::uintptr_t key;
      void* overlapped;
      std::uint32_t bytes;
   };
   static constexpr std::size_t kOwnPackets = 8;
   // Own packets run one after another before the worker looks at the port again; past that
   // the rest go through the port, so that a chain of them cannot keep the port unread.
   static constexpr std::size_t kOwnPacketsInARow = 64;

   void PostStopPacket();
   void Handle(std::uintptr_t key, void* overlapped, std::uint32_t bytes, std::uint32_t error);
   void RunOwnPackets();
   void PostOwnPackets();

   const std::uint32_t m_threadCount;
   int m_workerNice = 0;
   bool m_singleWorker = false;
   OwnPacket m_own[kOwnPackets] = {};
   std::size_t m_ownHead = 0;
   std::size_t m_ownCount = 0;
   Win32::CIOCompletionPort m_iocp;
   std::vector<std::unique_ptr<WorkerThread>> m_threads;
};

} // namespace Velmora::Socket
