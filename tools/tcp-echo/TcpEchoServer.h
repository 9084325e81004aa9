#pragma once

// A plain TCP echo server built only from the socket engine: every received
// buffer is written back as it is, and a peer that closes its sending side
// gets the rest of its echo followed by a close of ours.

#include <Platform/IO/BlockingSocket.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionCount.h>
#include <Socket/SocketServer.h>
#include <Win32/Exception.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Velmora::Tools
{

class CTcpEchoServer : public Socket::CSocketServer
{
public:
   // The constructing thread; `quiet` silences the trace of connection events
   // (errors are always traced).
   CTcpEchoServer(std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                  Socket::CAsyncSocketAllocator& socketAllocator,
                  Socket::CBufferAllocator& bufferAllocator, bool quiet,
                  bool useZeroByteReads = false)
       : CSocketServer(address, port, ioPool, socketAllocator, bufferAllocator, useZeroByteReads,
                       50),
         m_quiet(quiet)
   {
   }

   // Destroy it only once the I/O pool has stopped (or no packet of its
   // sockets can be handled any more): the sockets call into their manager.
   ~CTcpEchoServer() override { WaitForShutdownToComplete(); }

   // Any thread: connections announced, connections whose socket went back
   // to the allocator, errors and resets reported.
   std::uint32_t Established() const { return m_connections.EstablishedCount(); }
   std::uint32_t Released() const { return m_connections.ReleasedCount(); }
   std::uint32_t Errors() const { return m_errors.load(); }
   std::uint32_t Resets() const { return m_resets.load(); }

   // Any thread: waits until every announced connection has been released,
   // up to `milliseconds`; true if it happened.
   bool WaitForAllReleased(std::uint32_t milliseconds)
   {
      return m_connections.WaitForAllReleased(milliseconds);
   }

   // Any thread: waits until `count` sockets have been released, up to
   // `milliseconds`; true if it happened.
   bool WaitForReleased(std::uint32_t count, std::uint32_t milliseconds)
   {
      return m_connections.WaitForReleased(count, milliseconds);
   }

   // The socket's last release: counted once the socket is back in its allocator.
   void ReleaseSocket(Socket::CAsyncSocket* socket) override
   {
      m_connections.ReleasedAfter([&] { CSocketServer::ReleaseSocket(socket); });
   }

protected:
   // Accept thread: start the first read; the read holds the connection.
   void OnConnectionEstablished(Socket::CAsyncSocket* pSocket, Socket::CBuffer*) override
   {
      m_connections.Established();
      Trace(L"OnConnectionEstablished");
      pSocket->TryRead();
   }

   // I/O thread: write the data back, then read on.
   void ReadCompleted(Socket::CAsyncSocket* pSocket, Socket::CBuffer* pBuffer) override
   {
      // A refused write releases the reference it is given: give it one of
      // its own, so the packet's reference stays intact.
      pBuffer->AddRef();
      if (pSocket->TryWrite(pBuffer))
      {
         pBuffer->Release();
      }
      pSocket->TryRead();
   }

   // I/O thread: the peer is done sending; close our side once the echo of
   // what it sent has left.
   void OnConnectionClientClose(Socket::CAsyncSocket* pSocket) override
   {
      Trace(L"OnConnectionClientClose");
      pSocket->Shutdown(Socket::ShutdownSend);
   }

   // Any thread: the last reference went; close gracefully.
   bool OnConnectionClosing(Socket::CAsyncSocket* pSocket) override
   {
      pSocket->Close();
      return true;
   }

   void OnConnectionReset(Socket::CAsyncSocket*, std::uint32_t lastError) override
   {
      m_resets.fetch_add(1);
      Trace(L"OnConnectionReset - " + Win32::GetLastErrorMessage(lastError));
   }

   void OnConnectionError(Socket::ConnectionErrorSource kind, Socket::CAsyncSocket*,
                          Socket::CBuffer*, std::uint32_t lastError) override
   {
      ReportError(L"OnConnectionError - " + std::to_wstring(kind) + L" - " +
                  Win32::GetLastErrorMessage(lastError));
   }

   void OnError(Socket::CAsyncSocket*, const std::wstring& message) override
   {
      ReportError(L"OnError - " + message);
   }

   void OnError(const std::wstring& message) override { ReportError(L"OnError - " + message); }

   void OnShutdownComplete() override { Trace(L"OnShutdownComplete"); }

private:
   void Trace(const std::wstring& text) const
   {
      if (!m_quiet)
      {
         Win32::Output(text);
      }
   }

   void ReportError(const std::wstring& text)
   {
      m_errors.fetch_add(1);
      Win32::Output(text);
   }

   const bool m_quiet;
   Socket::CConnectionCount m_connections;
   std::atomic<std::uint32_t> m_errors{0};
   std::atomic<std::uint32_t> m_resets{0};
};

} // namespace Velmora::Tools
