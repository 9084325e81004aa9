#pragma once

// The echo fixture as the listening-server and echo suites drive it: the
// engine's parts with a running I/O pool, a recording echo server and a
// blocking echo client.

#include <tests/Socket/support/SocketTestSupport.h>
#include <tools/tcp-echo/TcpEchoServer.h>

#include <Socket/IOPool.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Socket::Fixture
{

// The echo server, recording its control hooks and every error text.
class RecordingEchoServer : public Tools::CTcpEchoServer
{
public:
   RecordingEchoServer(std::uint32_t address, std::uint16_t port, IIOPool& ioPool,
                       CAsyncSocketAllocator& sockets, CBufferAllocator& buffers,
                       bool zeroByteReads = false)
       : CTcpEchoServer(address, port, ioPool, sockets, buffers, true, zeroByteReads)
   {
   }

   ~RecordingEchoServer() override { WaitForShutdownToComplete(); }

   // When false, OnConnectionEstablished starts nothing and keeps nothing.
   std::atomic<bool> serveConnections{true};

   Counter established;
   Counter shutdownComplete;
   std::atomic<int> startHooks{0};
   std::atomic<int> stopHooks{0};
   std::atomic<int> shutdownHooks{0};
   std::atomic<std::uint32_t> lastAddressLength{0};
   std::atomic<std::uint16_t> lastPeerPort{0};

   std::vector<std::wstring> ErrorTexts() const
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_errorTexts;
   }

protected:
   void OnConnectionEstablished(CAsyncSocket* pSocket, CBuffer* pAddress) override
   {
      lastAddressLength = pAddress->GetUsed();
      const auto* address =
          reinterpret_cast<const Platform::SocketAddressIPv4*>(pAddress->GetData());
      lastPeerPort =
          static_cast<std::uint16_t>((address->port >> 8) | ((address->port & 0xFF) << 8));
      if (serveConnections)
      {
         CTcpEchoServer::OnConnectionEstablished(pSocket, pAddress);
      }
      established.Add();
   }
   void OnStartAcceptingConnections() override { ++startHooks; }
   void OnStopAcceptingConnections() override { ++stopHooks; }
   void OnShutdownInitiated() override { ++shutdownHooks; }
   void OnShutdownComplete() override { shutdownComplete.Add(); }
   void OnError(CAsyncSocket* pSocket, const std::wstring& message) override
   {
      Record(message);
      CTcpEchoServer::OnError(pSocket, message);
   }
   void OnError(const std::wstring& message) override
   {
      Record(message);
      CTcpEchoServer::OnError(message);
   }

private:
   void Record(const std::wstring& text)
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_errorTexts.push_back(text);
   }

   mutable std::mutex m_mutex;
   std::vector<std::wstring> m_errorTexts;
};

// A blocking client of 127.0.0.1:port.
inline std::unique_ptr<CSocket> ConnectTo(std::uint16_t port)
{
   auto socket = std::make_unique<CSocket>(Platform::CreateStreamSocket());
   socket->Connect(InternetAddress(LoopbackAddress(), port));
   return socket;
}

// Sends `data` and reads its echo back.
inline std::string RoundTrip(CSocket& socket, const std::string& data)
{
   WriteAll(socket, data);
   return ReadExactly(socket, data.size());
}

// The error of connecting to 127.0.0.1:port, 0 if it connected.
inline std::uint32_t ConnectError(std::uint16_t port)
{
   try
   {
      ConnectTo(port);
      return 0;
   }
   catch (const CSocket::Exception& e)
   {
      return e.GetError();
   }
}

// The engine with a running I/O pool, as the server builds it.
struct RunningEngine
{
   explicit RunningEngine(std::uint32_t ioThreads = 4) : pool(ioThreads)
   {
      // The engine's error reports go to the trace; keep them out of "/".
      Win32::SetLogFileName(
          (std::filesystem::temp_directory_path() / "velmora-socket-tests.log").string());
      pool.Start();
   }

   EngineParts parts{10};
   CIOPool pool;
};

} // namespace Velmora::Socket::Fixture
