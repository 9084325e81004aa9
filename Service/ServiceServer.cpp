/*
 * Carries the events of the TLS server to the service's hooks and keeps the counts the host sums.
 * OnConnectionEstablished makes the connection's data and stores it in the socket's user-data
 * slot, DeliverPlainText hands it to the service with the decrypted bytes, and
 * OnSecureSocketReleased takes it out, runs the last hook and destroys it. An exception from the
 * first two hooks is reported and resets the connection; one from the last is only reported, as
 * the socket is already on its way back.
 */
#include <Service/ServiceServer.h>

#include <Platform/IO/TcpOptions.h>
#include <Service/Failure.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/Socket.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

namespace Velmora::Service
{

using Socket::CAsyncSocket;
using Socket::CBuffer;

namespace
{

Socket::InternetAddress ListeningAddress(const std::string& text, std::uint16_t port)
{
   // Host names are not looked up: "localhost" ends in the exception, so the constructor fails and
   // no server is made.
   if (auto address = Socket::InternetAddress::FromNumericText(text, port))
   {
      return *address;
   }
   throw Win32::CException(L"CServiceServer::CServiceServer()",
                           L"Not a numeric IPv4 or IPv6 address: " + Win32::ToWideString(text));
}

} // namespace

CServiceServer::CServiceServer(IServiceHooks& service, const OpenSSL::CSSLContext& context,
                               const ServiceSettings& settings, std::uint16_t port,
                               Socket::IIOPool& ioPool,
                               Socket::CAsyncSocketAllocator& socketAllocator,
                               Socket::CBufferAllocator& bufferAllocator)
    : OpenSSL::CSocketServer(context, settings.tls.requireClientCertificate, 0, port, ioPool,
                             socketAllocator, bufferAllocator, settings.backlog,
                             settings.maxPendingBytes),
      m_service(service), m_buffers(bufferAllocator),
      m_slot(socketAllocator.RequestUserDataSlot(L"Service connection")),
      m_noDelay(settings.noDelay), m_quiet(settings.quiet)
{
   SetListeningAddress(ListeningAddress(settings.address, port));
}

CServiceServer::~CServiceServer()
{
   // Has to happen here and not in the base destructor: by then the overrides below and the
   // members they use would be gone, while connections could still call in.
   WaitForShutdownToComplete();
}

void CServiceServer::DeliverPlainText(CAsyncSocket* socket, CBuffer* buffer)
{
   try
   {
      m_service.Data(CConnection(*socket, m_buffers), socket->GetUserData(m_slot),
                     CBytes(buffer, buffer->GetData(), buffer->GetUsed()));
   }
   catch (...)
   {
      ReportHookFailure(socket, L"OnData");
   }
}

void CServiceServer::OnConnectionEstablished(CAsyncSocket* socket, CBuffer* address)
{
   if (m_noDelay)
   {
      Platform::SetNoDelay(socket->GetSocket());
   }
   m_connections.Established();
   void* data = m_service.CreateConnectionData();
   // Stored before the hook runs, so that if Connected throws, OnSecureSocketReleased still finds
   // the data and destroys it.
   socket->SetUserData(m_slot, data);
   try
   {
      m_service.Connected(data);
   }
   catch (...)
   {
      ReportHookFailure(socket, L"OnConnected");
      return;
   }
   // Called last, because the service's state must be in place before the TLS layer can deliver
   // any plain text for it.
   OpenSSL::CSocketServer::OnConnectionEstablished(socket, address);
}

void CServiceServer::OnSecureConnectionEstablished(CAsyncSocket*, CBuffer*)
{
   Trace(L"OnSecureConnectionEstablished");
}

void CServiceServer::OnConnectionClientClose(CAsyncSocket* socket)
{
   Trace(L"OnConnectionClientClose");
   socket->Shutdown(Socket::ShutdownSend);
}

bool CServiceServer::OnConnectionClosing(CAsyncSocket* socket)
{
   socket->Close();
   return true;
}

void CServiceServer::OnSecureSocketReleased(CAsyncSocket* socket)
{
   // Only a socket that was announced has state; one given back without its
   // connection announced counts as released all the same (ReleaseSocket).
   if (void* data = socket->GetUserData(m_slot))
   {
      // Sockets are pooled and used again; a pointer left in the slot could be taken for the next
      // connection's data and destroyed twice.
      socket->SetUserData(m_slot, nullptr);
      try
      {
         m_service.Closed(data);
      }
      catch (...)
      {
         ReportError(L"OnClosed - the service's hook threw");
      }
      // Reached even when Closed threw, as the handler above does not leave the function.
      m_service.DestroyConnectionData(data);
   }
}

void CServiceServer::ReleaseSocket(CAsyncSocket* socket)
{
   m_connections.ReleasedAfter([&] { OpenSSL::CSocketServer::ReleaseSocket(socket); });
}

void CServiceServer::OnError(CAsyncSocket*, const std::wstring& message)
{
   ReportError(L"OnError - " + message);
}

void CServiceServer::OnError(const std::wstring& message)
{
   ReportError(L"OnError - " + message);
}

void CServiceServer::OnConnectionError(Socket::ConnectionErrorSource source, CAsyncSocket*,
                                       CBuffer*, std::uint32_t lastError)
{
   ReportError(L"OnConnectionError - " + std::to_wstring(source) + L" - " +
               Win32::GetLastErrorMessage(lastError));
}

void CServiceServer::Trace(const std::wstring& text) const
{
   if (!m_quiet)
   {
      Win32::Output(text);
   }
}

void CServiceServer::ReportError(const std::wstring& text)
{
   // Errors are counted and written even when m_quiet silences Trace.
   m_errors.fetch_add(1);
   Win32::Output(text);
}

void CServiceServer::ReportHookFailure(CAsyncSocket* socket, const wchar_t* hook)
{
   // Call this only from a catch block, since DescribeCurrentException rethrows the current
   // exception to read it.
   ReportError(std::wstring(hook) + L" - " + Win32::ToWideString(DescribeCurrentException()) +
               L" - the connection is reset");
   // The connection's data is not destroyed here; that waits for OnSecureSocketReleased, when the
   // socket is given back.
   socket->AbortiveClose();
}

} // namespace Velmora::Service
