#pragma once

// What an asynchronous socket needs from the object that manages it: the
// socket forwards every read, write and completion here and reports every
// connection event here. Kept apart from the connection manager so that a
// socket can be built and exercised on its own.

#include <cstdint>
#include <string>

namespace Velmora::Socket
{

class CAsyncSocket;
class CBuffer;
class InternetAddress;

// How a socket is shut down; mapped onto the directions of the system call
// (ShutdownBoth -> both, ShutdownSend -> send, anything else -> receive).
enum ShutdownHow : std::int32_t
{
   ShutdownBoth = 101,
   ShutdownSend = 102,
   ShutdownReceive = 103
};

// The kind of post the system refused at once (OnConnectionError).
enum ConnectionErrorSource : std::int32_t
{
   ZeroByteReadError = 0,
   ReadError = 1,
   WriteError = 2
};

// The socket argument is always the calling socket. Unless a slot says
// otherwise, any I/O thread may call a notification, several at once for
// different sockets, and no lock is held.
class IAsyncSocketManager
{
public:
   // The socket, when closesocket, setsockopt(SO_LINGER) or shutdown fails
   // (the message names the call and ends with the system text); also the
   // default WriteCompleted on a short send. The socket's lock is held when a
   // close fails, not otherwise.
   virtual void OnError(CAsyncSocket* socket, const std::wstring& message) = 0;

   // The socket's completion handler, on an I/O thread, for every packet of
   // that socket. The packet's socket and buffer references are the callee's.
   virtual void HandleOperation(CAsyncSocket* socket, CBuffer* buffer, std::uint32_t bytes,
                                std::uint32_t lastError) = 0;

   // The manager's own outbound Connect, on the connecting thread.
   virtual void OnOutgoingConnectionEstablished(CAsyncSocket* socket,
                                                const InternetAddress& address,
                                                std::uintptr_t userData) = 0;

   // The socket, the first time the peer's close of its sending side is seen;
   // the socket's lock is held.
   virtual void OnConnectionClientClose(CAsyncSocket* socket) = 0;

   // The socket, when a completion or a post failed with a reset or abort;
   // the socket's lock is held and the socket closes afterwards.
   virtual void OnConnectionReset(CAsyncSocket* socket, std::uint32_t lastError) = 0;

   // The socket, when its last reference goes while it is open and accepted;
   // no lock held. False makes the socket close abortively, true means the
   // receiver has taken the close over.
   virtual bool OnConnectionClosing(CAsyncSocket* socket) = 0;

   // The socket, after it closed an accepted connection; the socket's lock is
   // held (and the allocator's, when AbortiveCloseAll closed it).
   virtual void OnConnectionClosed(CAsyncSocket* socket) = 0;

   // ReleaseSocket, just before the socket goes back to its allocator; the
   // socket still holds its user data. No lock held; must not AddRef it.
   virtual void OnSocketReleased(CAsyncSocket* socket) = 0;

   // The socket, when the system refused a receive or send at once; the
   // socket's lock is held.
   virtual void OnConnectionError(ConnectionErrorSource kind, CAsyncSocket* socket, CBuffer* buffer,
                                  std::uint32_t lastError) = 0;

   // The socket, when its last reference goes while it is closed; no lock
   // held. Raises OnSocketReleased, then gives the socket to its allocator.
   virtual void ReleaseSocket(CAsyncSocket* socket) = 0;

   // The socket, before it calls shutdown; false stops the shutdown. The
   // socket's lock is held when the shutdown answers the peer's close.
   virtual bool AllowShutdown(CAsyncSocket* socket, ShutdownHow how) = 0;

   // The socket's Close(), under the socket's lock; false stops the close.
   virtual bool AllowClose(CAsyncSocket* socket) = 0;

   // Any thread holding a reference: queue a read (buffer may be null) or a
   // write; never performs I/O on the caller's thread. The caller keeps its
   // own buffer reference.
   virtual void Read(CAsyncSocket* socket, CBuffer* buffer) = 0;
   virtual void Write(CAsyncSocket* socket, CBuffer* buffer) = 0;

   // Any thread holding a reference: queue a copy of the bytes. The socket
   // has already counted one outstanding write; the callee balances it once
   // all the data is queued.
   virtual void Write(CAsyncSocket* socket, const char* data, std::uint32_t dataLength) = 0;

   // The socket, when its pending bytes have drained below half their bound
   // while a receive is held back (CAsyncSocket::HoldBackRead); the caller
   // holds a reference and no lock. A manager that never holds receives back
   // has nothing to do.
   virtual void ResumeRead(CAsyncSocket* /*socket*/) {}

   virtual ~IAsyncSocketManager() = default;
};

} // namespace Velmora::Socket
