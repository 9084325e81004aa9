#pragma once

// One accepted TCP connection of the server, reference counted and pooled by
// its allocator. The socket does no I/O itself: reads, writes and completions
// go to the manager it is attached to, and every connection event is reported
// there.

#include <Platform/IO/OverlappedSocket.h>
#include <Socket/AsyncSocketManager.h>
#include <Socket/IOPool.h>
#include <Socket/InOrderBufferList.h>
#include <Socket/ObjectPool.h>
#include <Win32/CriticalSection.h>
#include <Win32/Exception.h>
#include <Win32/NamedIndex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Velmora::Win32
{
class ISharedCriticalSection;
}

namespace Velmora::Socket
{

class CBuffer;

// A byte stream that can be read and written through buffers.
class IStreamSocket
{
public:
   virtual void Read(CBuffer* buffer) = 0;
   virtual void Read() = 0;
   virtual void Write(CBuffer* buffer) = 0;
   virtual void Write(const char* data, std::uint32_t dataLength) = 0;
   virtual void Write(const unsigned char* data, std::uint32_t dataLength) = 0;
   virtual void Shutdown() = 0;
   virtual ~IStreamSocket() = default;
};

// A stream socket with a reference count, non-throwing requests and
// directional shutdown.
class IAsyncSocket : public IStreamSocket
{
public:
   using IStreamSocket::Shutdown;
   using IStreamSocket::Write;

   virtual bool TryRead() = 0;
   virtual bool TryWrite(CBuffer* buffer) = 0;
   virtual bool TryWrite(const char* data, std::uint32_t dataLength) = 0;
   virtual void AddRef() = 0;
   virtual void Release() = 0;
   virtual void Shutdown(ShutdownHow how) = 0;
   virtual void ShutdownConnection() = 0;
   virtual void SetAccepted() = 0;
};

// Any thread may hold a reference and use the socket. Everything that closes
// the socket or reports a connection event runs under the socket's lock (a
// recursive lock borrowed from the shared pool by the socket's address);
// reference count and outstanding writes change only atomically.
class CAsyncSocket : public IAsyncSocket, public IIOCompletionHandler, public CPoolNode
{
public:
   using SocketHandle = Platform::SocketHandle;

   // Thrown by Read and Write on a closed socket.
   class SocketClosedException : public Win32::CException
   {
   public:
      // Message: "Socket is closed: " and the socket's address.
      SocketClosedException(const std::wstring& where, const CAsyncSocket* socket);
   };

   // The allocator, no lock held: a pooled, unattached socket with
   // numUserDataSlots user slots (one more array entry in front when
   // sequencing is on) and its lock taken from `lockPool`.
   CAsyncSocket(bool useSequencing, std::size_t numUserDataSlots,
                Win32::ISharedCriticalSection& lockPool);

   // Any thread holding a reference: queue a read into buffer, or into a new
   // buffer when null. Throws SocketClosedException when closed (a buffer
   // passed in stays the caller's).
   void Read(CBuffer* buffer) override;
   void Read() override;

   // Any thread holding a reference; callers serialise the writes of one
   // socket. The buffer form queues the caller's buffer (the caller keeps its
   // reference); on a closed or send-shut socket it releases the caller's
   // reference and throws SocketClosedException.
   void Write(CBuffer* buffer) override;
   void Write(const char* data, std::uint32_t dataLength) override;
   void Write(const unsigned char* data, std::uint32_t dataLength) override;

   // Any thread holding a reference: Shutdown(ShutdownSend).
   void Shutdown() override;

   // The allocator, socket on no list: frees the sequencing record (releasing
   // any parked write) and the user-data array. Does not close the handle.
   ~CAsyncSocket() override;

   // As Read() and the writes, returning false instead of throwing.
   bool TryRead() override;
   bool TryWrite(CBuffer* buffer) override;
   bool TryWrite(const char* data, std::uint32_t dataLength) override;

   // Any thread holding a reference. AddRef from 0 throws CException (the
   // count stays incremented).
   void AddRef() override;

   // Any thread holding a reference; takes no lock of its own. The last
   // reference of an open socket closes it (asking OnConnectionClosing once
   // when it was accepted); of a closed one hands it to ReleaseSocket.
   void Release() override;

   // Any thread holding a reference. A send (or both-ways) shutdown with
   // writes outstanding is completed by the last WriteCompleted.
   void Shutdown(ShutdownHow how) override;

   // Shutdown(ShutdownBoth).
   void ShutdownConnection() override;

   // The thread that announces the connection, before it is shared.
   void SetAccepted() override;

   // Any thread holding a reference: closes gracefully if AllowClose agrees.
   virtual void Close();

   // The allocator, no lock held, before the socket is shared: takes the
   // handle and resets all per-connection state; the count becomes 1.
   void Attach(IAsyncSocketManager& manager, SocketHandle socket);

   // Any thread holding a reference (or the allocator under its lock): reset
   // the connection (zero linger), then close.
   void AbortiveClose();

   // Under the socket's lock (taken here): close the handle, refuse further
   // writes and report OnConnectionClosed for an accepted connection.
   void InternalClose();

   // I/O thread (IIOCompletionHandler): a packet of this socket failed.
   // Reports OnConnectionReset and closes, if still open.
   void HandleError(std::uint32_t error) override;

   // I/O thread: the peer closed its sending side; reported once.
   void OnClientClose();

   // The manager, after the system refused a post at once.
   void HandleFailedOperation(ConnectionErrorSource kind, CBuffer* buffer, std::uint32_t error);

   // Any thread holding a reference: counts an outstanding write unless
   // writes are shut down.
   bool BeginWrite();

   // The manager, for each piece or queued write it adds: counts one
   // outstanding write without the shutdown test.
   void IncrementOutstandingWrites();

   // Any thread: one outstanding write has finished; the last one completes a
   // deferred send shutdown. Below 0 traces and throws "TODO".
   void WriteCompleted();

   // Any thread: the writes counted and not yet finished (0: nothing of this
   // connection is on its way out).
   std::int32_t GetOutstandingWrites() const { return m_outstandingWrites.load(); }

   // The manager: a write request has been posted to the I/O pool / taken
   // up by an I/O thread. While one is posted and not yet taken, a send
   // tells the system that another follows (see SendAsync's moreFollows).
   void WriteRequestPosted() { m_postedWriteRequests.fetch_add(1); }
   void WriteRequestTaken() { m_postedWriteRequests.fetch_sub(1); }
   bool HasPostedWriteRequests() const { return m_postedWriteRequests.load() > 0; }

   // The manager: the next number of stream `index` (0 reads, 1 writes, 2
   // filtered reads, 3 filter writes); 0 without sequencing.
   std::uint32_t GetNextSequenceNumber(std::size_t index);

   // I/O thread issuing sends: the buffer if it is due (else parks it), or
   // with null the next due buffer after the previous one was sent.
   CBuffer* GetNextBufferToWrite(CBuffer* buffer);

   // Any thread, no check or lock: user slot `index`.
   void* GetUserData(std::size_t index) const;
   void SetUserData(std::size_t index, void* data);

   // Any thread.
   bool IsValid() const
   {
      return m_socket.load(std::memory_order_acquire) != Platform::kInvalidSocket;
   }

   // Any thread: the handle (kInvalidSocket once closed). Only meaningful
   // under the socket's lock, where no close can run.
   SocketHandle GetSocket() const { return m_socket.load(std::memory_order_acquire); }

   // The socket's lock, shared with other objects keyed on this address.
   Win32::CCriticalSection& GetLock() const { return m_criticalSection; }

   // This socket as a completion key.
   std::uintptr_t GetCompletionKey() const
   {
      return reinterpret_cast<std::uintptr_t>(static_cast<const IIOCompletionHandler*>(this));
   }

   // The manager this socket is attached to.
   IAsyncSocketManager* GetManager() const { return m_pManager; }

   // Back-pressure. The bytes pending for a connection are its unsent output
   // (counted by the manager from a write's request to its completion) and
   // whatever the application holds for it and counts here. Once they reach
   // the bound the manager holds the next receive back, and hands it on again
   // when they have drained below half the bound.

   // The manager, before the socket is shared: the bound (0: none).
   void SetPendingBytesBound(std::uint32_t bound);

   // Any thread holding a reference: more or fewer bytes pending. Dropping
   // below half the bound while a receive is held back passes it to the
   // manager's ResumeRead on this thread (no lock held).
   void AddPendingBytes(std::uint32_t bytes);
   void RemovePendingBytes(std::uint32_t bytes);

   // Any thread.
   std::int64_t GetPendingBytes() const { return m_pendingBytes.load(); }
   bool HasReachedPendingBound() const;
   bool IsReadHeldBack() const { return m_readHeldBack.load(); }

   // The manager on an I/O thread, about to post a receive into buffer: true
   // when the pending bytes have reached the bound and the receive is now
   // held back (with a buffer reference of its own, and none of the socket,
   // so that holding it never keeps the connection open).
   bool HoldBackRead(CBuffer* buffer);

   // The manager, no lock held: the receive held back, or null; its buffer
   // reference passes to the caller.
   CBuffer* TakeHeldBackRead();

   // Any thread: "this: ... Ref: ... OS Writes: ... WriteShutdown: ...
   // Closing: ... ClientClosed: ... Accepted: ...".
   std::wstring DebugString() const;

private:
   // I/O thread (IIOCompletionHandler): passes the packet to the manager.
   void HandleOperation(void* overlapped, std::uint32_t bytes, std::uint32_t error) override;

   // The read and write counters and the list that puts writes in order.
   struct SequenceData
   {
      explicit SequenceData(Win32::CCriticalSection& lock) : m_outOfSequenceWrites(lock) {}
      void Reset();

      std::atomic<std::uint32_t> m_numbers[4] = {};
      CInOrderBufferList m_outOfSequenceWrites;
   };

   // Whether `pending` lies below half the bound.
   bool HasDrained(std::int64_t pending) const;

   // Calls the shutdown; the caller has already consulted AllowShutdown.
   void ShutdownSocket(ShutdownHow how);

   void* const* UserDataArray() const { return m_userData.get(); }

   std::size_t m_numUserDataEntries;
   std::unique_ptr<void*[]> m_userData;
   Win32::CCriticalSection& m_criticalSection;
   IAsyncSocketManager* m_pManager = nullptr;
   std::atomic<SocketHandle> m_socket{Platform::kInvalidSocket};
   std::atomic<std::int32_t> m_ref{0};
   std::atomic<std::int32_t> m_outstandingWrites{0};
   std::atomic<std::int32_t> m_postedWriteRequests{0};
   std::atomic<bool> m_writeShutdown{false};
   std::atomic<bool> m_closing{false};
   std::atomic<std::int32_t> m_clientClosed{0};
   std::atomic<bool> m_accepted{false};
   const bool m_useSequencing;
   std::unique_ptr<SequenceData> m_pSequenceData;
   std::atomic<std::int64_t> m_pendingBytes{0};
   std::atomic<std::int64_t> m_pendingBound{0};
   // Set while m_pHeldBackRead is (under the lock), read without it: a
   // drain that sees it clear needs no lock.
   std::atomic<bool> m_readHeldBack{false};
   CBuffer* m_pHeldBackRead = nullptr;
};

// Makes, pools and destroys sockets; decides how many user-data slots each
// carries. Its two lists live in a TObjectPool with one in-use shard, whose
// recursive lock is held by the walks over the sockets in use; that lock may
// be held while a socket's lock is taken, never the reverse. A lock of its
// own guards the slot registry. No allocator lock is held while a socket is
// made, attached or deleted, or while a hook runs, except when a close that
// AbortiveCloseAll makes hands a socket back on the walking thread.
class CAsyncSocketAllocator
{
public:
   // Start-up thread. maxFreeSockets 0 means the pool is unbounded.
   CAsyncSocketAllocator(Win32::ISharedCriticalSection& lockPool, std::uint32_t maxFreeSockets,
                         std::uint32_t baseSlots, bool useSequencing);

   // After every socket has been given back: ReleaseSockets.
   virtual ~CAsyncSocketAllocator();

   CAsyncSocketAllocator(const CAsyncSocketAllocator&) = delete;
   CAsyncSocketAllocator& operator=(const CAsyncSocketAllocator&) = delete;

   // Start-up thread, before the first socket exists: the user slot for
   // `name` (the same for the same name). Throws once a socket was made.
   std::uint32_t RequestUserDataSlot(const std::wstring& name);

   // Any thread (the accept thread): a socket attached to `socket` with one
   // reference, on the in-use list.
   CAsyncSocket* Allocate(IAsyncSocketManager& manager, Platform::SocketHandle socket);

   // Only through the manager's ReleaseSocket: pools or destroys the socket.
   void Release(CAsyncSocket* socket);

   // Any thread: resets every socket in use.
   void AbortiveCloseAll();

   // Any thread: `action` for every socket in use, under the allocator's
   // lock (so it may take a socket's lock, and close the socket: a close may
   // hand it back on this thread).
   void ForEachInUse(const std::function<void(CAsyncSocket*)>& action);

   // Shutdown: releases every socket still in use, destroys the pooled ones.
   void ReleaseSockets();

   // Any thread: one DebugString line ("\r\n") per socket in use, head first.
   std::wstring DebugString() const;

protected:
   // The thread of the allocator operation, no allocator lock held: a socket
   // object was made / deleted.
   virtual void OnSocketCreated() {}
   virtual void OnSocketDestroyed() {}

private:
   // Deletes the socket (on no list), then OnSocketDestroyed.
   void DestroySocket(CAsyncSocket* socket);

   TObjectPool<CAsyncSocket, std::recursive_mutex> m_pool;
   const std::uint32_t m_baseSlots;
   const bool m_useSequencing;
   Win32::ISharedCriticalSection& m_lockPool;
   // Guards the slot registry.
   Win32::CCriticalSection m_criticalSection;
   Win32::CNamedIndex m_slotNames;
};

} // namespace Velmora::Socket
