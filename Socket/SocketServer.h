#pragma once

// A connection manager that also listens: an accept thread accepts TCP
// connections, attaches each to a pooled socket tied to the I/O pool and
// announces it through OnConnectionEstablished. Accepting can be stopped and
// restarted while established connections go on; shutting down takes two
// steps (initiate, then wait for the accept thread).

#include <Platform/OverlappedSocket.h>
#include <Socket/ConnectionManager.h>
#include <Win32/Event.h>
#include <Win32/Thread.h>

#include <atomic>
#include <cstdint>

namespace Velmora::Socket
{

// How the control loop and the server's main drive a listening server. All
// operations are meant for one controlling thread.
class IServerControl
{
public:
   virtual ~IServerControl() = default;
   virtual void Start() = 0;
   virtual void StartAcceptingConnections() = 0;
   virtual void StopAcceptingConnections() = 0;
   virtual void InitiateShutdown() = 0;
   virtual void WaitForShutdownToComplete() = 0;
};

// The control operations take no lock of their own; the accept thread sees
// their effect through the two events and the closing of the listening
// socket. Sockets handed out by the accept thread are used from then on by
// the I/O threads.
class CSocketServer : public CAsyncSocketConnectionManager,
                      public IServerControl,
                      public Win32::CThread
{
public:
   // The constructing thread; starts nothing. `address` is an IPv4 address in
   // network byte order (0: any interface), `port` in host byte order.
   // maxPendingBytes: the manager's back-pressure bound (0: none).
   CSocketServer(std::uint32_t address, std::uint16_t port, IIOPool& ioPool,
                 CAsyncSocketAllocator& socketAllocator, CBufferAllocator& bufferAllocator,
                 bool useZeroByteReads, int backlog, std::uint32_t maxPendingBytes = 0);

   // The controlling thread. A server whose accept thread still runs is
   // stopped first (listening socket closed, shutdown event set, thread
   // waited for); connections are left alone. Derived classes whose hooks the
   // accept thread may call must have run WaitForShutdownToComplete before.
   ~CSocketServer() override;

   // The controlling thread: starts the accept thread (once; a second call
   // throws from CThread::Start).
   void Start() override;

   // The controlling thread: binds and listens, then lets the accept thread
   // accept. Throws "Already listening", or the failure of the bind or listen
   // (the server then stays not listening).
   void StartAcceptingConnections() override;

   // The controlling thread: closes the listening socket; established
   // connections are not affected. Throws "Not listening".
   void StopAcceptingConnections() override;

   // The controlling thread: stops accepting, resets every connection of the
   // socket allocator (shared: of every server using it) and ends the accept
   // thread at its next test or wait.
   void InitiateShutdown() override;

   // The controlling thread: InitiateShutdown, then waits for the accept
   // thread to end (after OnShutdownComplete).
   void WaitForShutdownToComplete() override;

protected:
   // The controlling thread, no lock held: accepting is about to start
   // (before the bind) / has stopped.
   virtual void OnStartAcceptingConnections();
   virtual void OnStopAcceptingConnections();

   // The controlling thread, no lock held: shutdown has been initiated.
   virtual void OnShutdownInitiated();

   // The accept thread, no lock held, as its last act.
   virtual void OnShutdownComplete();

   // The accept thread, no lock held: a new accepted connection. The socket
   // and the peer's address (in the buffer's data, its length the used count)
   // are valid for the call only; the accept thread drops its socket
   // reference afterwards, so a hook that starts no operation and takes no
   // reference leaves the connection to be closed.
   virtual void OnConnectionEstablished(CAsyncSocket* pSocket, CBuffer* pAddress);

   // The controlling thread: a new, unbound stream socket. Throws
   // CWin32Exception on failure.
   virtual Platform::SocketHandle CreateListeningSocket();

   // The controlling thread: a socket bound to address:port and listening.
   // A failure throws the CSocket::Exception of the failing step, and the
   // handle is closed abortively on the way out.
   virtual Platform::SocketHandle BindListeningSocket(std::uint32_t address, std::uint16_t port,
                                                      int backlog);

private:
   // The accept thread.
   int Run() override;

   // One pass of accepting while the accept event is set.
   void AcceptConnections();

   // The accept thread, after a reported failed accept: waits `milliseconds`,
   // or less if shutdown or StopAcceptingConnections comes first; true if it
   // was StopAcceptingConnections.
   bool PauseAfterFailedAccept(std::uint32_t milliseconds);

   bool IsListening() const { return m_listeningSocket.load() != Platform::kInvalidSocket; }

   const std::uint32_t m_address;
   const std::uint16_t m_port;
   std::atomic<Platform::SocketHandle> m_listeningSocket{Platform::kInvalidSocket};
   const int m_backlog;
   Win32::CManualResetEvent m_shutdownEvent;
   Win32::CManualResetEvent m_acceptConnectionsEvent;
   // Set by StopAcceptingConnections, so that the accept thread's pause after
   // a failed accept ends at once; reset by the accept thread.
   Win32::CManualResetEvent m_acceptStoppedEvent;
};

} // namespace Velmora::Socket
