#include <Socket/SocketServer.h>

#include <Platform/Error.h>
#include <Platform/Wait.h>
#include <Socket/Buffer.h>
#include <Socket/Socket.h>
#include <Win32/Exception.h>

#include <algorithm>

namespace Velmora::Socket
{

namespace
{

// How long the accept thread pauses after a reported accept failure: the
// pause doubles while the failures go on, up to the longest, and is the first
// again after a successful accept.
constexpr std::uint32_t kFirstAcceptRetryPauseMs = 20;
constexpr std::uint32_t kLongestAcceptRetryPauseMs = 1000;

// Gives back the accept thread's references on every path out of one accept.
class AcceptedReferences
{
public:
   explicit AcceptedReferences(CBuffer* pAddress) : m_pAddress(pAddress) {}
   ~AcceptedReferences()
   {
      // Runs while an exception of the loop unwinds, or after a normal pass
      // (the socket then already released): nothing may escape from here.
      try
      {
         if (m_pSocket != nullptr)
         {
            m_pSocket->Release();
         }
      }
      catch (...)
      {
      }
      try
      {
         m_pAddress->Release();
      }
      catch (...)
      {
      }
   }
   AcceptedReferences(const AcceptedReferences&) = delete;
   AcceptedReferences& operator=(const AcceptedReferences&) = delete;

   void SetSocket(CAsyncSocket* pSocket) { m_pSocket = pSocket; }

   // Drops the socket reference now, so that a throwing close is reported
   // like any other exception of the loop.
   void ReleaseSocket()
   {
      CAsyncSocket* pSocket = m_pSocket;
      m_pSocket = nullptr;
      pSocket->Release();
   }

private:
   CBuffer* m_pAddress;
   CAsyncSocket* m_pSocket = nullptr;
};

} // namespace

CSocketServer::CSocketServer(std::uint32_t address, std::uint16_t port, IIOPool& ioPool,
                             CAsyncSocketAllocator& socketAllocator,
                             CBufferAllocator& bufferAllocator, bool useZeroByteReads, int backlog,
                             std::uint32_t maxPendingBytes)
    : CAsyncSocketConnectionManager(ioPool, socketAllocator, bufferAllocator, useZeroByteReads,
                                    maxPendingBytes),
      m_address(address), m_port(port), m_backlog(backlog), m_shutdownEvent(false),
      m_acceptConnectionsEvent(false), m_acceptStoppedEvent(false)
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
   if (GetHandle())
   {
      GetHandle().Wait(-1);
   }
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

   m_listeningSocket = BindListeningSocket(m_address, m_port, m_backlog);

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

   const Platform::SocketHandle listening = m_listeningSocket.exchange(Platform::kInvalidSocket);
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
   const Platform::SocketHandle socket = Platform::CreateStreamSocket();
   if (socket == Platform::kInvalidSocket)
   {
      throw Win32::CWin32Exception(L"CSocketServer::CreateListeningSocket()",
                                   Platform::GetLastError());
   }
   // Restarting to accept must not fail because connections of the previous listener on
   // this port are still in TIME_WAIT. Failing to set it only loses that convenience.
   Platform::SetReuseAddress(socket);
   return socket;
}

Platform::SocketHandle CSocketServer::BindListeningSocket(std::uint32_t address, std::uint16_t port,
                                                          int backlog)
{
   // Held by the CSocket until it listens, so a failed step resets it.
   CSocket listening(CreateListeningSocket());
   listening.Bind(InternetAddress(address, port));
   listening.Listen(backlog);
   return listening.Detach();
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

         AcceptConnections();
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

void CSocketServer::AcceptConnections()
{
   // A stop before this point is seen by the loop's test of the accept
   // event; one after it ends the pause it comes in.
   m_acceptStoppedEvent.Reset();
   std::uint32_t retryPauseMs = kFirstAcceptRetryPauseMs;

   while (!m_shutdownEvent.Wait(0) && m_acceptConnectionsEvent.Wait(0))
   {
      CBuffer* pAddress = AllocateBuffer();
      AcceptedReferences references(pAddress);

      std::uint32_t addressLength = pAddress->GetSize();

      // Blocks until a connection arrives or the listening socket is closed.
      const Platform::SocketHandle accepted =
          Platform::Accept(m_listeningSocket.load(), pAddress->GetData(), &addressLength);

      if (accepted == Platform::kInvalidSocket)
      {
         const std::uint32_t error = Platform::GetLastError();
         // With the accept event reset the failure is the expected result of
         // StopAcceptingConnections closing the socket.
         if (m_acceptConnectionsEvent.Wait(0))
         {
            OnError(L"CSocketServer::Run() - WSAAccept:" + Win32::GetLastErrorMessage(error));
            // A failure that persists (no descriptors left) would otherwise
            // spin this thread and flood the trace. A stop during the pause
            // ends this pass; a restart begins a new one with the first pause.
            if (PauseAfterFailedAccept(retryPauseMs))
            {
               return;
            }
            retryPauseMs = std::min(retryPauseMs * 2, kLongestAcceptRetryPauseMs);
         }
         continue;
      }
      retryPauseMs = kFirstAcceptRetryPauseMs;

      pAddress->MarkUsed(addressLength);

      CAsyncSocket* pSocket = AllocateSocket(accepted);
      references.SetSocket(pSocket);

      pSocket->SetAccepted();

      OnConnectionEstablished(pSocket, pAddress);

      references.ReleaseSocket();
   }
}

bool CSocketServer::PauseAfterFailedAccept(std::uint32_t milliseconds)
{
   const Platform::EventRef events[] = {m_shutdownEvent.GetEvent(),
                                        m_acceptStoppedEvent.GetEvent()};
   return Platform::WaitAny(events, milliseconds) == Platform::kWAIT_OBJECT_0 + 1;
}

} // namespace Velmora::Socket
