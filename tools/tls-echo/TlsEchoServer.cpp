#include <tools/tls-echo/TlsEchoServer.h>

#include <Platform/BlockingSocket.h>
#include <Platform/TcpOptions.h>
#include <Win32/Exception.h>

#include <chrono>

namespace Velmora::Tools
{

using Socket::CAsyncSocket;
using Socket::CBuffer;

CTlsEchoServer::CTlsEchoServer(const OpenSSL::CSSLContext& context, std::uint32_t address,
                               std::uint16_t port, Socket::IIOPool& ioPool,
                               Socket::CAsyncSocketAllocator& socketAllocator,
                               Socket::CBufferAllocator& bufferAllocator, bool quiet)
    : OpenSSL::CSocketServer(context, false, address, port, ioPool, socketAllocator,
                             bufferAllocator, 1024),
      m_quiet(quiet)
{
}

CTlsEchoServer::~CTlsEchoServer()
{
   WaitForShutdownToComplete();
}

bool CTlsEchoServer::WaitForAllReleased(std::uint32_t milliseconds)
{
   std::unique_lock<std::mutex> lock(m_mutex);
   return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return m_released.load() >= m_established.load(); });
}

void CTlsEchoServer::DeliverPlainText(CAsyncSocket* socket, CBuffer* buffer)
{
   // The connector keeps its own reference to the buffer and gives it back
   // after this call; the write takes one more for as long as it needs the
   // bytes. A refused write (the connection is closing) releases the
   // reference it is given, so it gets one of its own.
   buffer->AddRef();
   if (socket->TryWrite(buffer))
   {
      buffer->Release();
   }
}

void CTlsEchoServer::OnConnectionEstablished(CAsyncSocket* socket, CBuffer* address)
{
   Platform::SetNoDelay(socket->GetSocket());
   OpenSSL::CSocketServer::OnConnectionEstablished(socket, address);
}

void CTlsEchoServer::OnSecureConnectionEstablished(CAsyncSocket*, CBuffer*)
{
   m_established.fetch_add(1);
   Trace(L"OnSecureConnectionEstablished");
}

void CTlsEchoServer::OnConnectionClientClose(CAsyncSocket* socket)
{
   Trace(L"OnConnectionClientClose");
   socket->Shutdown(Socket::ShutdownSend);
}

bool CTlsEchoServer::OnConnectionClosing(CAsyncSocket* socket)
{
   socket->Close();
   return true;
}

void CTlsEchoServer::OnSecureSocketReleased(CAsyncSocket*)
{
   {
      // Under the mutex, so that a waiter cannot miss the notification
      // between its check and its sleep.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released.fetch_add(1);
   }
   m_changed.notify_all();
}

void CTlsEchoServer::OnError(CAsyncSocket*, const std::wstring& message)
{
   ReportError(L"OnError - " + message);
}

void CTlsEchoServer::OnError(const std::wstring& message)
{
   ReportError(L"OnError - " + message);
}

void CTlsEchoServer::OnConnectionError(Socket::ConnectionErrorSource source, CAsyncSocket*,
                                       CBuffer*, std::uint32_t lastError)
{
   ReportError(L"OnConnectionError - " + std::to_wstring(source) + L" - " +
               Win32::GetLastErrorMessage(lastError));
}

void CTlsEchoServer::Trace(const std::wstring& text) const
{
   if (!m_quiet)
   {
      Win32::Output(text);
   }
}

void CTlsEchoServer::ReportError(const std::wstring& text)
{
   m_errors.fetch_add(1);
   Win32::Output(text);
}

} // namespace Velmora::Tools
