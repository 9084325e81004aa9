#pragma once

// The core of the socket engine: turns read and write requests for a socket
// into overlapped receives and sends that complete on the I/O pool, handles
// every completion on an I/O thread and turns data, closes and errors into
// calls of virtual hooks.
//
// Reference rule: every packet in the completion queue, whether queued here
// or a receive or send in flight, holds one reference to its socket and one
// to its buffer; HandleOperation gives both back once it has handled the
// packet.

#include <Socket/AsyncSocket.h>
#include <Socket/AsyncSocketManager.h>
#include <Socket/Socket.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Velmora::Socket
{

class CBuffer;
class CBufferAllocator;
class CConnectionTimer;
class IIOPool;

// What a buffer is doing while it travels through the completion queue.
enum IOOperation : std::uint32_t
{
   OpZeroByteReadRequest = 10,
   OpZeroByteReadCompleted = 11,
   OpReadRequest = 12,
   OpReadCompleted = 13,
   OpWriteRequest = 14,
   OpWriteCompleted = 15,
   OpFilteredReadCompleted = 16,
   OpFilteredWriteCompleted = 17
};

// The notifications and permissions with their defaults, the filter hooks and
// the two completion hooks. Does no I/O. Hooks marked "I/O thread" may run on
// any I/O thread, several at once (also for one socket when it has more than
// one operation in flight), with no manager-wide lock.
class CConnectionCallbacks : public IAsyncSocketManager
{
public:
   void OnError(CAsyncSocket* socket, const std::wstring& message) override;
   void OnOutgoingConnectionEstablished(CAsyncSocket* socket, const InternetAddress& address,
                                        std::uintptr_t userData) override;
   void OnConnectionClientClose(CAsyncSocket* socket) override;
   void OnConnectionReset(CAsyncSocket* socket, std::uint32_t lastError) override;
   // Default false: the socket then closes abortively.
   bool OnConnectionClosing(CAsyncSocket* socket) override;
   void OnConnectionClosed(CAsyncSocket* socket) override;
   void OnSocketReleased(CAsyncSocket* socket) override;
   void OnConnectionError(ConnectionErrorSource kind, CAsyncSocket* socket, CBuffer* buffer,
                          std::uint32_t lastError) override;
   // Default true.
   bool AllowShutdown(CAsyncSocket* socket, ShutdownHow how) override;
   // Default true.
   bool AllowClose(CAsyncSocket* socket) override;

   // The thread calling Read, before anything is posted; no lock held. False
   // stops the request. buffer may be null and may be replaced.
   virtual bool FilterReadRequest(CAsyncSocket* socket, CBuffer*& buffer);

   // I/O thread, for every completed receive (also an empty one), before
   // ReadCompleted. A filter that keeps the buffer takes its own reference;
   // one that replaces it leaves the replacement for the manager to release.
   virtual bool FilterReadCompleted(CAsyncSocket* socket, CBuffer*& buffer);

   // The thread calling Write, before anything is posted; no lock held.
   virtual bool FilterWriteRequest(CAsyncSocket* socket, CBuffer*& buffer);

   // I/O thread, for every completed send, before WriteCompleted. Returning
   // false makes the filter responsible for the socket's WriteCompleted.
   virtual bool FilterWriteCompleted(CAsyncSocket* socket, CBuffer*& buffer);

   // I/O thread, no lock held: the socket's pending bytes have reached the
   // manager's bound and its next receive is about to be held back. False
   // keeps the receive going (for a protocol whose output cannot drain
   // without more of the peer's data). Default true.
   virtual bool MayHoldBackRead(CAsyncSocket* socket);

   // I/O thread: data arrived (never called for an empty buffer). The packet's
   // references are given back after the call; keep the buffer with AddRef.
   virtual void ReadCompleted(CAsyncSocket* socket, CBuffer* buffer);

   // I/O thread: a send finished. Default: reports a short send through
   // OnError(socket, ...).
   virtual void WriteCompleted(CAsyncSocket* socket, CBuffer* buffer);
};

// Implements the I/O: posts receives and sends through the I/O pool and
// dispatches their completions. The pool and the allocators belong to the
// caller and must outlive the manager; the manager's fields never change
// after construction, apart from the connection timer's pointer.
class CAsyncSocketConnectionManager : protected CUsesWinsock, public CConnectionCallbacks
{
public:
   // The constructing thread. useZeroByteReads: every read first waits in a
   // zero-byte receive, so that idle connections hold no buffer in the kernel.
   // maxPendingBytes: back-pressure. A connection whose pending bytes (its
   // unsent output and what the application counts for it, see
   // CAsyncSocket::AddPendingBytes) reach it is not read again until they
   // drain below half of it; 0 reads on whatever is pending.
   CAsyncSocketConnectionManager(IIOPool& ioPool, CAsyncSocketAllocator& socketAllocator,
                                 CBufferAllocator& bufferAllocator, bool useZeroByteReads,
                                 std::uint32_t maxPendingBytes = 0);

   // Releases nothing but the Winsock start-up.
   ~CAsyncSocketConnectionManager() override;

   // I/O thread (the socket's completion handler): handles one packet and
   // gives back its references. No exception leaves it.
   void HandleOperation(CAsyncSocket* socket, CBuffer* buffer, std::uint32_t bytes,
                        std::uint32_t lastError) override;

   // The socket's Release, no lock held: OnSocketReleased, then back to the
   // allocator. Throws CException for a null socket.
   void ReleaseSocket(CAsyncSocket* socket) override;

   // Any thread holding a reference: queue a read (FilterReadRequest first).
   void Read(CAsyncSocket* socket, CBuffer* buffer) override;

   // Any thread holding a reference, the writes of one socket serialised by
   // the caller: numbers the buffer from the write counter and queues it
   // (FilterWriteRequest first). The caller keeps its reference.
   void Write(CAsyncSocket* socket, CBuffer* buffer) override;

   // As above for a copy of the bytes, in buffers of the allocator's size
   // with consecutive write numbers; at least one (possibly empty) buffer.
   void Write(CAsyncSocket* socket, const char* data, std::uint32_t dataLength) override;

   // The socket's drain (any thread holding a reference, no lock held):
   // posts the receive it held back again.
   void ResumeRead(CAsyncSocket* socket) override;

   // Any thread: the bound given at construction (0: none).
   std::uint32_t GetMaxPendingBytes() const { return m_maxPendingBytes; }

   // Any thread, no lock held: errors not tied to a socket.
   virtual void OnError(const std::wstring& message);
   using CConnectionCallbacks::OnError;

   // Any thread holding a reference: queue a receive into a new buffer, or
   // into buffer (the caller keeps its reference). No filter, no zero-byte
   // receive.
   void PostReadRequest(CAsyncSocket* socket);
   void PostReadRequest(CAsyncSocket* socket, CBuffer* buffer);

   // A filter: deliver buffer (numbered from counter 2) as a read completion
   // without any I/O. The caller keeps its reference.
   void PostFilteredReadCompleted(CAsyncSocket* socket, CBuffer* buffer);

   // A filter: send buffer (numbered from counter 3, one outstanding write
   // counted) without the write filter. The caller keeps its reference.
   void PostWriteRequest(CAsyncSocket* socket, CBuffer* buffer);

   // A filter: report a write completion without any I/O.
   void PostFilteredWriteCompleted(CAsyncSocket* socket, CBuffer* buffer);

   // Any thread: a buffer with one reference, the caller's.
   CBuffer* AllocateBuffer();

   // Any thread (the accept thread): attaches `socket` to a pooled socket and
   // ties it to the I/O pool. The caller owns the one reference.
   CAsyncSocket* AllocateSocket(Platform::SocketHandle socket);

   // Any thread: an unconnected IPv4 stream socket, owned by the caller.
   Platform::SocketHandle CreateOutboundSocket();

   // Any thread: a blocking connect; the connected socket is announced with
   // OnOutgoingConnectionEstablished and returned with one reference, the
   // caller's.
   CAsyncSocket* Connect(const InternetAddress& address, std::uintptr_t userData);

   // Any thread holding references to both: queue one packet for the socket;
   // the packet takes a reference to each. A write request's bytes count as
   // pending until its send completes.
   void PostOperation(CAsyncSocket* socket, CBuffer* buffer, IOOperation operation);

   // The controlling thread, before the first connection (or, with null,
   // after the last has gone): the timer that watches this manager's
   // connections. Received bytes restart a connection's idle clock and a
   // released socket is forgotten. The timer must be built on this
   // manager's socket allocator and outlive its use here.
   void SetConnectionTimer(CConnectionTimer* timer);

   // Any thread: the timer, or null.
   CConnectionTimer* GetConnectionTimer() const { return m_pTimer.load(std::memory_order_acquire); }

protected:
   // The allocators and the pool this manager was built with.
   CAsyncSocketAllocator& GetSocketAllocator() const { return m_socketAllocator; }
   CBufferAllocator& GetBufferAllocator() const { return m_bufferAllocator; }
   IIOPool& GetIOPool() const { return m_iocp; }

private:
   // I/O thread: true when the socket's receive is held back instead of
   // being posted now.
   bool HoldBackRead(CAsyncSocket* socket, CBuffer* buffer);

   // I/O thread: post the receive or send that a request packet stands for.
   void IssueZeroByteRead(CAsyncSocket* socket, CBuffer* buffer);
   void IssueRead(CAsyncSocket* socket, CBuffer* buffer);
   void IssueWrite(CAsyncSocket* socket, CBuffer* buffer);

   // I/O thread: WriteCompleted, then the socket's WriteCompleted, which
   // also runs when the hook throws.
   void CompleteWrite(CAsyncSocket* socket, CBuffer* buffer);

   // I/O thread: the dispatch on the buffer's operation code.
   void DispatchOperation(CAsyncSocket* socket, CBuffer*& buffer, std::uint32_t bytes,
                          std::uint32_t lastError);

   IIOPool& m_iocp;
   CAsyncSocketAllocator& m_socketAllocator;
   CBufferAllocator& m_bufferAllocator;
   const bool m_useZeroByteReads;
   std::atomic<CConnectionTimer*> m_pTimer{nullptr};
   const std::uint32_t m_maxPendingBytes;
};

} // namespace Velmora::Socket
