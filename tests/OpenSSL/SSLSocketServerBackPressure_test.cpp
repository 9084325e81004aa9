#include <OpenSSL/SSLSocketServer.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Socket/Socket.h>
#include <Win32/SharedCriticalSection.h>
#include <Win32/Utils.h>

#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace
{

using Velmora::Socket::CAsyncSocket;
using Velmora::Socket::CBuffer;

constexpr std::uint32_t kBound = 4096;

// An SSL echo server whose application holds, from the accept on, more than
// the bound for each connection, until the test lets go.
class HoldingServer : public Velmora::OpenSSL::CSocketServer
{
public:
   using Velmora::OpenSSL::CSocketServer::CSocketServer;

   ~HoldingServer() override { WaitForShutdownToComplete(); }

   // The next connection, with a reference for the test; bounded wait.
   CAsyncSocket* TakeConnection()
   {
      std::unique_lock lock(m_mutex);
      m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_socket != nullptr; });
      return std::exchange(m_socket, nullptr);
   }

   bool WaitForReleases(int count)
   {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return m_released >= count; });
   }

   // What the last connection sent.
   std::string TakeReceived()
   {
      std::lock_guard lock(m_mutex);
      return std::exchange(m_received, {});
   }

protected:
   void OnConnectionEstablished(CAsyncSocket* socket, CBuffer* address) override
   {
      // Before the first receive is posted: every read of this connection
      // sees the bound reached.
      socket->AddPendingBytes(2 * kBound);
      CSocketServer::OnConnectionEstablished(socket, address);
   }

   void OnSecureConnectionEstablished(CAsyncSocket* socket, CBuffer* /*address*/) override
   {
      socket->AddRef();
      {
         std::lock_guard lock(m_mutex);
         m_socket = socket;
      }
      m_changed.notify_all();
   }

   void ReadCompleted(CAsyncSocket* socket, CBuffer* buffer) override
   {
      {
         std::lock_guard lock(m_mutex);
         m_received.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
      }
      socket->Write(buffer->GetData(), buffer->GetUsed());
   }

   void OnSecureSocketReleased(CAsyncSocket* /*socket*/) override
   {
      {
         std::lock_guard lock(m_mutex);
         ++m_released;
      }
      m_changed.notify_all();
   }

private:
   std::mutex m_mutex;
   std::condition_variable m_changed;
   CAsyncSocket* m_socket = nullptr;
   int m_released = 0;
   std::string m_received;
};

// The handshake needs the peer's messages before the connection's output can
// drain, so it is never held back; the data that follows is.
TEST(SSLSocketServerBackPressure, TheHandshakeCompletesAndOnlyTheDataAfterItIsHeldBack)
{
   Velmora::Win32::SetLogFileName("/dev/null");
   Velmora::OpenSSL::CUsesOpenSSL uses(true);
   Velmora::OpenSSL::CSSLContext context(Velmora::Test::MakeServerContext());
   Velmora::Socket::CIOPool ioPool(4);
   Velmora::Win32::CSharedCriticalSection locks(47, 37);
   Velmora::Socket::CAsyncSocketAllocator sockets(locks, 10, 0, true);
   Velmora::Socket::CBufferAllocator buffers(1024, 10);
   ioPool.Start();
   HoldingServer server(context, false, Velmora::Platform::ParseDottedAddress("127.0.0.1"), 0,
                        ioPool, sockets, buffers, 5, kBound);
   server.Start();
   server.StartAcceptingConnections();

   int connections = 0;
   for (const int maxVersion : {TLS1_2_VERSION, 0})
   {
      SCOPED_TRACE(maxVersion);

      SSL_CTX* clientContext = Velmora::Test::MakeClientContext(false, maxVersion);
      {
         Velmora::Socket::CSocket connection(Velmora::Platform::CreateStreamSocket());
         connection.Connect(Velmora::Socket::InternetAddress(
             Velmora::Platform::ParseDottedAddress("127.0.0.1"), server.GetListeningPort()));
         connection.SetReadTimeout(10000);
         SSL* ssl = SSL_new(clientContext);
         SSL_set_fd(ssl, connection.GetSocket());
         SSL_set1_host(ssl, "localhost");

         ASSERT_EQ(SSL_connect(ssl), 1) << "the handshake was held back";
         CAsyncSocket* socket = server.TakeConnection();
         ASSERT_NE(socket, nullptr);
         ASSERT_EQ(SSL_write(ssl, "held", 4), 4);

         // Nothing is read while the application holds its bytes.
         connection.SetReadTimeout(300);
         char echo[16] = {};
         EXPECT_LE(SSL_read(ssl, echo, sizeof echo), 0);
         EXPECT_EQ(server.TakeReceived(), "");
         EXPECT_TRUE(socket->IsReadHeldBack());

         // Let go: the receive held back is posted and the data echoed.
         socket->RemovePendingBytes(2 * kBound);
         connection.SetReadTimeout(10000);
         std::string echoed;
         while (echoed.size() < 4)
         {
            const int n = SSL_read(ssl, echo, sizeof echo);
            if (n <= 0)
            {
               break;
            }
            echoed.append(echo, static_cast<std::size_t>(n));
         }
         EXPECT_EQ(echoed, "held");
         socket->Release();
         SSL_free(ssl);
      }
      EXPECT_TRUE(server.WaitForReleases(++connections));
      EXPECT_EQ(server.TakeReceived(), "held");
      SSL_CTX_free(clientContext);
   }
   server.WaitForShutdownToComplete();
   ioPool.Stop();
   EXPECT_EQ(sockets.DebugString(), L"");
   EXPECT_EQ(buffers.DebugString(), L"");
}

} // namespace
