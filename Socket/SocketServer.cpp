#include <Socket/SocketServer.h>

#include <Platform/Sync/NativeThread.h>
#include <Platform/Sync/Wait.h>
#include <Platform/System/Error.h>
#include <Socket/Buffer.h>
#include <Socket/Reference.h>
#include <Socket/Socket.h>
#include <Win32/Exception.h>

#include <Win32/CriticalSection.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

namespace Velmora::Socket
{

namespace
{

// How long the accept thread pauses after a reported accept failure: the
// pause doubles while the failures go on, up to the longest, and is the first
// again after a successful accept.
constexpr std::uint32_t kFirstAcceptRetryPauseMs = 20;
constexpr std::uint32_t kLongestAcceptRetryPauseMs = 1000;

// Resets a connection that will never be attached to a socket.
void ResetConnection(Platform::SocketHandle handle)
{
   Platform::SetAbortiveLinger(handle);
   Platform::CloseSocket(handle);
}

} // namespace

// One accepted connection (or, with an invalid handle, one failed accept)
// on its way from the listening thread to the accept thread.
struct CSocketServer::PendingConnection
{
   Platform::SocketHandle handle = Platform::kInvalidSocket;
   std::uint32_t error = 0;
   std::uint32_t addressLength = 0;
   // The peer's address as accept returned it (any socket address fits).
   std::uint8_t address[128] = {};
};

// The queue between the two threads. Its own lock is held only to move an
// entry in or out; no hook runs under it.
class CSocketServer::PendingConnections
{
public:
   // The accept thread, before it starts a listening thread.
   void BeginPass() { m_ended.Reset(); }

   // The listening thread: false if shutdown came while the queue was full.
   bool Push(const PendingConnection& connection, const Win32::CManualResetEvent& shutdown)
   {
      const Platform::EventRef events[] = {shutdown.GetEvent(), m_room.GetEvent()};
      for (;;)
      {
         {
            Win32::CCriticalSection::Owner owner(m_lock);
            if (m_queue.size() < kMaxPendingConnections)
            {
               m_queue.push_back(connection);
               if (m_queue.size() == kMaxPendingConnections)
               {
                  m_room.Reset();
               }
               // Only the first entry can find the accept thread waiting;
               // setting the event again would cost a wake-up per connection.
               if (m_queue.size() == 1)
               {
                  m_waiting.Set();
               }
               return true;
            }
         }
         if (Platform::WaitAny(events, -1) != Platform::kWAIT_OBJECT_0 + 1)
         {
            return false;
         }
      }
   }

   // The listening thread, as its last act.
   void EndPass() { m_ended.Set(); }

   // The accept thread: waits until there is something to take or the
   // listening thread has ended; true for the end (the queue is then empty
   // and stays so).
   bool WaitForWork()
   {
      // Entries first: an end reported while entries wait would lose them.
      const Platform::EventRef events[] = {m_waiting.GetEvent(), m_ended.GetEvent()};
      return Platform::WaitAny(events, -1) == Platform::kWAIT_OBJECT_0 + 1;
   }

   // The accept thread: moves every entry, oldest first, into `taken`
   // (empty before); false when there was none. One lock per batch, so the
   // listening thread seldom waits for it.
   bool TakeAll(std::deque<PendingConnection>& taken)
   {
      Win32::CCriticalSection::Owner owner(m_lock);
      if (m_queue.empty())
      {
         m_waiting.Reset();
         return false;
      }
      if (m_queue.size() == kMaxPendingConnections)
      {
         m_room.Set();
      }
      taken.swap(m_queue);
      return true;
   }

   // The destroying thread, once no thread uses the queue.
   void ResetAll()
   {
      std::deque<PendingConnection> taken;
      TakeAll(taken);
      for (const PendingConnection& connection : taken)
      {
         if (connection.handle != Platform::kInvalidSocket)
         {
            ResetConnection(connection.handle);
         }
      }
   }

private:
   Win32::CCriticalSection m_lock;
   std::deque<PendingConnection> m_queue;
   Win32::CManualResetEvent m_waiting{false};
   Win32::CManualResetEvent m_room{true};
   Win32::CManualResetEvent m_ended{false};
};

CSocketServer::CSocketServer(std::uint32_t address, std::uint16_t port, IIOPool& ioPool,
                             CAsyncSocketAllocator& socketAllocator,
                             CBufferAllocator& bufferAllocator, bool useZeroByteReads, int backlog,
                             std::uint32_t maxPendingBytes)
    : CAsyncSocketConnectionManager(ioPool, socketAllocator, bufferAllocator, useZeroByteReads,
                                    maxPendingBytes),
      m_address(address), m_listeningAddress(address, 0), m_port(port), m_backlog(backlog),
      m_shutdownEvent(false), m_acceptConnectionsEvent(false), m_acceptStoppedEvent(false),
      m_pending(std::make_unique<PendingConnections>())
{
}

CSocketServer::~CSocketServer()
{
   // An accept thread left running would call into a destroyed object.
   if (GetHandle() && GetHandle().Wait(0) != Platform::kWAIT_OBJECT_0)
   {
      m_acceptConnectionsEvent.Reset();
      m_shutdownEvent.Set();
   }
   if (const Platform::SocketHandle listening =
           m_listeningSocket.exchange(Platform::kInvalidSocket);
       listening != Platform::kInvalidSocket)
   {
      Platform::CloseSocket(listening);
   }
   ReleaseReservedPort();
   if (GetHandle())
   {
      GetHandle().Wait(-1);
   }
   // The accept thread has waited for its listening thread; whatever that
   // left behind is reset.
   m_pending->ResetAll();
}

void CSocketServer::ShareAcceptedConnections(std::vector<CSocketServer*> others)
{
   if (IsListening())
   {
      throw Win32::CException(L"CSocketServer::ShareAcceptedConnections()", L"Already listening");
   }
   m_acceptTargets.clear();
   m_nextAcceptTarget = 0;
   if (!others.empty())
   {
      m_acceptTargets.push_back(this);
      m_acceptTargets.insert(m_acceptTargets.end(), others.begin(), others.end());
   }
}

void CSocketServer::SetListeningAddress(const InternetAddress& address)
{
   m_listeningAddress = address;
   m_listeningAddress.port = 0;
   m_address = address.IsIPv6() ? 0 : address.address;
}

void CSocketServer::Start()
{
   CThread::Start();
}

void CSocketServer::StartAcceptingConnections()
{
   if (IsListening())
   {
      throw Win32::CException(L"CSocketServer::StartAcceptingConnections()", L"Already listening");
   }

   OnStartAcceptingConnections();

   const Platform::SocketHandle reserved = ListenOnReservedPort();
   m_listeningSocket = reserved != Platform::kInvalidSocket
                           ? reserved
                           : BindListeningSocket(m_address, m_port, m_backlog);
   InternetAddress bound(0, 0);
   std::uint32_t length = sizeof bound;
   if (Platform::GetSockName(m_listeningSocket.load(), &bound, &length) == 0)
   {
      m_boundPort.store(bound.GetPort());
   }
   PrepareReservation();

   m_acceptConnectionsEvent.Set();
}

void CSocketServer::StopAcceptingConnections()
{
   if (!IsListening())
   {
      throw Win32::CException(L"CSocketServer::StopAcceptingConnections()", L"Not listening");
   }

   // Reset before the close, so that the accept that the close ends is known
   // to be expected and is not reported.
   m_acceptConnectionsEvent.Reset();
   // After the reset, so that an accept thread this wakes from its pause
   // finds the accept event reset (or set again by a restart).
   m_acceptStoppedEvent.Set();
   m_acceptStops.fetch_add(1, std::memory_order_acq_rel);

   const Platform::SocketHandle listening = m_listeningSocket.exchange(Platform::kInvalidSocket);
   ReservePort(listening);
   if (const std::uint32_t error = Platform::CloseSocket(listening); error != 0)
   {
      OnError(L"CSocketServer::StopAcceptingConnections() - closesocket - " +
              Win32::GetLastErrorMessage(error));
   }

   OnStopAcceptingConnections();
}

void CSocketServer::InitiateShutdown()
{
   if (IsListening())
   {
      StopAcceptingConnections();
   }
   ReleaseReservedPort();

   GetSocketAllocator().AbortiveCloseAll();

   m_shutdownEvent.Set();

   OnShutdownInitiated();
}

void CSocketServer::WaitForShutdownToComplete()
{
   InitiateShutdown();

   if (GetHandle())
   {
      CThread::Wait();
   }
}

void CSocketServer::OnStartAcceptingConnections() {}

void CSocketServer::OnStopAcceptingConnections() {}

void CSocketServer::OnShutdownInitiated() {}

void CSocketServer::OnShutdownComplete() {}

void CSocketServer::OnConnectionEstablished(CAsyncSocket*, CBuffer*) {}

Platform::SocketHandle CSocketServer::CreateListeningSocket()
{
   const Platform::SocketHandle socket = Platform::CreateStreamSocket(m_listeningAddress.family);
   if (socket == Platform::kInvalidSocket)
   {
      throw Win32::CWin32Exception(L"CSocketServer::CreateListeningSocket()",
                                   Platform::GetLastError());
   }
   if (m_listeningAddress.IsIPv6())
   {
      // Dual stack whatever the system's default: "::" serves IPv4 clients too.
      Platform::SetIPv6Only(socket, false);
   }
   // Restarting to accept must not fail because connections of the previous listener on
   // this port are still in TIME_WAIT. Failing to set it only loses that convenience.
   Platform::SetReuseAddress(socket);
   if (m_reusePort)
   {
      if (const std::uint32_t error = Platform::SetReusePort(socket); error != 0)
      {
         Platform::CloseSocket(socket);
         throw Win32::CWin32Exception(L"CSocketServer::CreateListeningSocket()", error);
      }
   }
   return socket;
}

Platform::SocketHandle CSocketServer::BindListeningSocket(std::uint32_t address, std::uint16_t port,
                                                          int backlog)
{
   // Held by the CSocket until it listens, so a failed step resets it.
   CSocket listening(CreateListeningSocket());
   InternetAddress local =
       m_listeningAddress.IsIPv6() ? m_listeningAddress : InternetAddress(address, 0);
   local.port = Platform::HostToNetworkShort(port);
   listening.Bind(local);
   listening.Listen(backlog);
   return listening.Detach();
}

void CSocketServer::PrepareReservation()
{
   if (m_spareSocket != Platform::kInvalidSocket)
   {
      return;
   }
   // Made while the server listens, so that a pause needs no new descriptor
   // (there may be none left then). Without it a pause makes one.
   const Platform::SocketHandle spare = Platform::CreateStreamSocket(m_listeningAddress.family);
   if (spare == Platform::kInvalidSocket)
   {
      return;
   }
   if (m_listeningAddress.IsIPv6())
   {
      Platform::SetIPv6Only(spare, false);
   }
   if (Platform::SetReusePort(spare) != 0)
   {
      Platform::CloseSocket(spare);
      return;
   }
   m_spareSocket = spare;
}

void CSocketServer::ReservePort(Platform::SocketHandle listening)
{
   const std::uint16_t port = m_boundPort.load();
   if (port == 0)
   {
      return;
   }
   // The port stays bound, without a listener, to a socket of its own: a
   // connect is refused, as with no socket at all, but nobody else can take
   // the port meanwhile. That socket shares the port only with sockets of
   // this user that allow it (SO_REUSEPORT), which the listener (from now
   // on) and its accepted connections (see Establish) do; without
   // SO_REUSEADDR of its own, it stops any other bind, even one with
   // SO_REUSEADDR.
   std::uint32_t error = Platform::SetReusePort(listening);
   if (error == 0)
   {
      PrepareReservation();
      InternetAddress local =
          m_listeningAddress.IsIPv6() ? m_listeningAddress : InternetAddress(m_address, 0);
      local.port = Platform::HostToNetworkShort(port);
      const Platform::SocketHandle holder = std::exchange(m_spareSocket, Platform::kInvalidSocket);
      error = holder == Platform::kInvalidSocket
                  ? Platform::GetLastError()
                  : Platform::Bind(holder, &local, local.GetLength());
      if (error == 0)
      {
         m_reservedPort = holder;
         return;
      }
      if (holder != Platform::kInvalidSocket)
      {
         Platform::CloseSocket(holder);
      }
   }
   // A connection of the port that does not share it (one in TIME_WAIT from
   // before this server, say): the port is free while paused.
   OnError(L"CSocketServer::StopAcceptingConnections() - the port is not kept while paused - " +
           Win32::GetLastErrorMessage(error));
}

Platform::SocketHandle CSocketServer::ListenOnReservedPort()
{
   const Platform::SocketHandle reserved = std::exchange(m_reservedPort, Platform::kInvalidSocket);
   if (reserved == Platform::kInvalidSocket)
   {
      return reserved;
   }
   if (Platform::Listen(reserved, m_backlog) != 0)
   {
      // A fresh listener reports what stands in the way.
      Platform::CloseSocket(reserved);
      return Platform::kInvalidSocket;
   }
   // What the listener's accepted connections inherit, as for a fresh
   // listener; set once it listens, it lets nobody else bind the port.
   Platform::SetReuseAddress(reserved);
   return reserved;
}

void CSocketServer::ReleaseReservedPort()
{
   for (Platform::SocketHandle* handle : {&m_reservedPort, &m_spareSocket})
   {
      if (const Platform::SocketHandle socket = std::exchange(*handle, Platform::kInvalidSocket);
          socket != Platform::kInvalidSocket)
      {
         Platform::CloseSocket(socket);
      }
   }
}

int CSocketServer::Run()
{
   try
   {
      const Platform::EventRef events[] = {m_shutdownEvent.GetEvent(),
                                           m_acceptConnectionsEvent.GetEvent()};

      while (!m_shutdownEvent.Wait(0))
      {
         const std::uint32_t result = Platform::WaitAny(events, -1);

         if (result == Platform::kWAIT_OBJECT_0)
         {
            break;
         }

         if (result != Platform::kWAIT_OBJECT_0 + 1)
         {
            OnError(L"CSocketServer::Run() - WaitForMultipleObjects: " +
                    Win32::GetLastErrorMessage(Platform::GetLastError()));
            continue;
         }

         if (!AcceptConnections())
         {
            break;
         }
      }
   }
   catch (const Win32::CException& e)
   {
      OnError(L"CSocketServer::Run() - Exception: " + e.Where() + L" - " + e.Message());
   }
   catch (...)
   {
      OnError(L"CSocketServer::Run() - Unexpected exception");
   }

   OnShutdownComplete();

   return 0;
}

void CSocketServer::ReportLoopFailure(const std::exception_ptr& failure)
{
   try
   {
      std::rethrow_exception(failure);
   }
   catch (const Win32::CException& e)
   {
      OnError(L"CSocketServer::Run() - Exception: " + e.Where() + L" - " + e.Message());
   }
   catch (...)
   {
      OnError(L"CSocketServer::Run() - Unexpected exception");
   }
}

bool CSocketServer::AcceptConnections()
{
   // A stop before this point is seen by the listening thread's test of the
   // accept event; one after it ends the pause it comes in.
   m_acceptStoppedEvent.Reset();
   m_pending->BeginPass();

   Platform::NativeThread listening;
   if (const std::uint32_t error = listening.Start([this] { return TakeConnections(); });
       error != 0)
   {
      throw Win32::CWin32Exception(L"CSocketServer::AcceptConnections() - listening thread", error);
   }

   bool healthy = true;
   std::deque<PendingConnection> taken;
   for (bool ended = false; !ended;)
   {
      ended = m_pending->WaitForWork();
      while (m_pending->TakeAll(taken))
      {
         for (PendingConnection& connection : taken)
         {
            if (!healthy)
            {
               if (connection.handle != Platform::kInvalidSocket)
               {
                  ResetConnection(connection.handle);
               }
               continue;
            }
            try
            {
               Establish(connection);
            }
            catch (...)
            {
               // The accept thread is done for; until the listening thread
               // ends (when the listening socket is closed) what it accepts
               // is reset.
               ReportLoopFailure(std::current_exception());
               healthy = false;
            }
         }
         taken.clear();
      }
   }
   listening.Wait(-1);
   return healthy;
}

void CSocketServer::Establish(PendingConnection& connection)
{
   if (connection.handle == Platform::kInvalidSocket)
   {
      OnError(L"CSocketServer::Run() - WSAAccept:" + Win32::GetLastErrorMessage(connection.error));
      return;
   }
   // So that the port can stay reserved while accepting is paused, beside
   // this connection (ReservePort). Without it only that is lost.
   Platform::SetReusePort(connection.handle);
   CSocketServer* server = this;
   if (!m_acceptTargets.empty())
   {
      server = m_acceptTargets[m_nextAcceptTarget];
      m_nextAcceptTarget = (m_nextAcceptTarget + 1) % m_acceptTargets.size();
   }
   server->EstablishHere(connection);
}

void CSocketServer::EstablishHere(PendingConnection& connection)
{
   if (m_shutdownEvent.Wait(0))
   {
      // Accepted just before the shutdown closed the listening socket; the
      // allocator's connections have been reset already.
      ResetConnection(connection.handle);
      return;
   }

   // The accept thread's references go back on every path out of here, the
   // socket's first.
   const auto pAddress = TReference<CBuffer>::Adopt(AllocateBuffer());

   const std::uint32_t length = std::min<std::uint32_t>(
       {connection.addressLength, pAddress->GetSize(), sizeof connection.address});
   std::memcpy(pAddress->GetData(), connection.address, length);
   pAddress->MarkUsed(length);

   auto pSocket = TReference<CAsyncSocket>::Adopt(AllocateSocket(connection.handle));

   pSocket->SetAccepted();

   OnConnectionEstablished(pSocket.get(), pAddress.get());

   // Dropped now, so that a throwing close is reported like any other
   // exception of the loop.
   pSocket.reset();
}

int CSocketServer::TakeConnections()
{
   std::uint32_t retryPauseMs = kFirstAcceptRetryPauseMs;
   PendingConnection connection;

   while (!m_shutdownEvent.Wait(0) && m_acceptConnectionsEvent.Wait(0))
   {
      connection.addressLength = sizeof connection.address;
      const std::uint32_t stops = m_acceptStops.load(std::memory_order_acquire);

      // Blocks until a connection arrives or the listening socket is closed.
      connection.handle =
          Platform::Accept(m_listeningSocket.load(), connection.address, &connection.addressLength);

      if (connection.handle == Platform::kInvalidSocket)
      {
         connection.error = Platform::GetLastError();
         // After a stop (the accept event reset, or set again by a restart
         // since) the failure is the expected result of
         // StopAcceptingConnections closing the socket.
         if (m_acceptStops.load(std::memory_order_acquire) == stops &&
             m_acceptConnectionsEvent.Wait(0))
         {
            if (!m_pending->Push(connection, m_shutdownEvent))
            {
               break;
            }
            // A failure that persists (no descriptors left) would otherwise
            // spin this thread and flood the trace. A stop during the pause
            // ends this pass; a restart begins a new one with the first pause.
            if (PauseAfterFailedAccept(retryPauseMs))
            {
               break;
            }
            retryPauseMs = std::min(retryPauseMs * 2, kLongestAcceptRetryPauseMs);
         }
         continue;
      }
      retryPauseMs = kFirstAcceptRetryPauseMs;
      connection.error = 0;

      if (!m_pending->Push(connection, m_shutdownEvent))
      {
         ResetConnection(connection.handle);
         break;
      }
   }

   m_pending->EndPass();
   return 0;
}

bool CSocketServer::PauseAfterFailedAccept(std::uint32_t milliseconds)
{
   const Platform::EventRef events[] = {m_shutdownEvent.GetEvent(),
                                        m_acceptStoppedEvent.GetEvent()};
   return Platform::WaitAny(events, milliseconds) == Platform::kWAIT_OBJECT_0 + 1;
}

} // namespace Velmora::Socket
