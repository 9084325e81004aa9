#pragma once

// A connection manager that also listens: an accept thread accepts TCP
// connections, attaches each to a pooled socket tied to the I/O pool and
// announces it through OnConnectionEstablished. Accepting can be stopped and
// restarted while established connections go on; shutting down takes two
// steps (initiate, then wait for the accept thread).

#include <Platform/IO/OverlappedSocket.h>
#include <Socket/ConnectionManager.h>
#include <Socket/Socket.h>
#include <Win32/Event.h>
#include <Win32/Thread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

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
//
// While the server listens, the accept thread keeps a helper, the listening
// thread, that does nothing but take connections off the kernel's accept
// queue (accept) into a queue of its own (at most kMaxPendingConnections).
// The accept thread attaches each to a socket and runs the hook, which costs
// tens of microseconds; done between two accepts, that let a burst of
// connects overflow the listen backlog, and every connect that met a full
// backlog waited a second or more for the kernel's retry.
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

   // The controlling thread, before StartAcceptingConnections: the listening
   // socket is made with SO_REUSEPORT, so that other listeners of the same
   // user (other servers in this process, or other processes) may share its
   // port; the kernel spreads new connections among them.
   void SetReusePort(bool reusePort) { m_reusePort = reusePort; }

   // The controlling thread, before StartAcceptingConnections: the
   // connections this server accepts are shared out in turn among it and
   // `others`, servers with their own I/O pools and allocators that need not
   // listen themselves. Each connection is established by the server whose
   // turn it is (its socket from that server's allocator, tied to its I/O
   // pool, announced through its OnConnectionEstablished), on this server's
   // accept thread. Balances connections exactly, where listeners sharing a
   // port with SO_REUSEPORT get them by the hash of their addresses. The
   // others must outlive this server's accept thread; one that is shutting
   // down resets the connections that fall to it.
   void ShareAcceptedConnections(std::vector<CSocketServer*> others);

   // The controlling thread, while not listening: listens on `address` (IPv4
   // or IPv6; its port is not used) from the next StartAcceptingConnections
   // on. An IPv6 socket is bound with IPV6_V6ONLY off, so "::" takes IPv4
   // clients too (their peer addresses read ::ffff:a.b.c.d).
   // BindListeningSocket is then called with an IPv4 address as its
   // `address`, and with 0 for an IPv6 one.
   void SetListeningAddress(const InternetAddress& address);

   // The controlling thread: the address listened on (port 0): the one set,
   // or the constructor's IPv4 address.
   const InternetAddress& GetListeningAddress() const { return m_listeningAddress; }

   // Any thread: the port the listening socket was last bound to (the one
   // the system chose for port 0); 0 before the first
   // StartAcceptingConnections. It stays while accepting is stopped.
   std::uint16_t GetListeningPort() const { return m_boundPort.load(); }

   // The controlling thread: starts the accept thread (once; a second call
   // throws from CThread::Start).
   void Start() override;

   // The controlling thread: binds and listens (after a pause, listens on
   // the socket that kept the port, if there is one), then lets the accept
   // thread accept. Throws "Already listening", or the failure of the bind or
   // listen (the server then stays not listening).
   void StartAcceptingConnections() override;

   // The controlling thread: closes the listening socket; established
   // connections are not affected. The port stays bound to a socket that
   // does not listen, so that connects are refused while nobody else (no
   // other user, not even with SO_REUSEADDR) can take the port until
   // accepting starts again; if it cannot be kept, OnError says so and the
   // port is free while paused. Throws "Not listening".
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

   // The accept thread, no lock held, one connection at a time, in the order
   // they were accepted: a new accepted connection. The socket
   // and the peer's address (in the buffer's data, its length the used count)
   // are valid for the call only; the accept thread drops its socket
   // reference afterwards, so a hook that starts no operation and takes no
   // reference leaves the connection to be closed.
   virtual void OnConnectionEstablished(CAsyncSocket* socket, CBuffer* address);

   // The controlling thread: a new, unbound stream socket of the listening
   // address's family. Throws CWin32Exception on failure.
   virtual Platform::SocketHandle CreateListeningSocket();

   // The controlling thread: a socket bound to address:port and listening
   // (the IPv6 listening address, if one is set, instead of `address`).
   // A failure throws the CSocket::Exception of the failing step, and the
   // handle is closed abortively on the way out.
   virtual Platform::SocketHandle BindListeningSocket(std::uint32_t address, std::uint16_t port,
                                                      int backlog);

public:
   // Accepted connections the accept thread has not yet taken up; when the
   // queue is full, the listening thread waits and the kernel's backlog
   // fills again.
   static constexpr std::size_t kMaxPendingConnections = 4096;

private:
   struct PendingConnection;
   class PendingConnections;

   // The accept thread.
   int Run() override;

   // The accept thread: one pass of accepting while the accept event is set.
   // Starts the listening thread and establishes what it accepts until it has
   // ended. False after an exception (reported): the accept thread then ends.
   bool AcceptConnections();

   // The accept thread: OnError for an exception that left the accept loop.
   void ReportLoopFailure(const std::exception_ptr& failure);

   // The accept thread: attaches one accepted connection to a socket and runs
   // the hook, or reports the failed accept the entry stands for. After
   // shutdown has been initiated a connection is reset instead.
   void Establish(PendingConnection& connection);
   // The accept thread of the server that accepted it: establishes a
   // connection on this server.
   void EstablishHere(PendingConnection& connection);

   // The listening thread: accepts while the accept event is set, then sets
   // `ended`.
   int TakeConnections();

   // The listening thread, after a failed accept: waits `milliseconds`, or
   // less if shutdown or StopAcceptingConnections comes first; true if it was
   // StopAcceptingConnections.
   bool PauseAfterFailedAccept(std::uint32_t milliseconds);

   bool IsListening() const { return m_listeningSocket.load() != Platform::kInvalidSocket; }

   // The controlling thread, while listening: the socket that will keep the
   // port in the next pause, made now if there is none.
   void PrepareReservation();
   // The controlling thread, while pausing: binds a socket beside
   // `listening`, which is about to close, to keep the port; OnError if it
   // cannot.
   void ReservePort(Platform::SocketHandle listening);
   // The controlling thread, when accepting starts: the socket that kept the
   // port, now listening, or kInvalidSocket (none, or its listen failed).
   Platform::SocketHandle ListenOnReservedPort();
   // The controlling thread: closes the socket that keeps the port, if any.
   void ReleaseReservedPort();

   std::uint32_t m_address;
   InternetAddress m_listeningAddress;
   const std::uint16_t m_port;
   std::atomic<Platform::SocketHandle> m_listeningSocket{Platform::kInvalidSocket};
   std::atomic<std::uint16_t> m_boundPort{0};
   // Bound to the port, not listening, while paused; and made ready, not
   // bound, while listening. The controlling thread's.
   Platform::SocketHandle m_reservedPort = Platform::kInvalidSocket;
   Platform::SocketHandle m_spareSocket = Platform::kInvalidSocket;
   // Counts the stops of accepting, each before its listening socket is closed: an accept
   // that fails while the count moves was ended by a stop, even if accepting has been
   // started again by the time the listening thread looks.
   std::atomic<std::uint32_t> m_acceptStops{0};
   const int m_backlog;
   bool m_reusePort = false;
   // The servers accepted connections are shared out among, this one first
   // (empty: this one alone), and whose turn is next; the accept thread's.
   std::vector<CSocketServer*> m_acceptTargets;
   std::size_t m_nextAcceptTarget = 0;
   Win32::CManualResetEvent m_shutdownEvent;
   Win32::CManualResetEvent m_acceptConnectionsEvent;
   // Set by StopAcceptingConnections, so that the listening thread's pause
   // after a failed accept ends at once; reset by the accept thread.
   Win32::CManualResetEvent m_acceptStoppedEvent;
   // Filled by the listening thread, emptied by the accept thread.
   const std::unique_ptr<PendingConnections> m_pending;
};

} // namespace Velmora::Socket
