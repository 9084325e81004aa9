#include <OpenSSL/SSLSocketServer.h>

#include <tests/OpenSSL/support/SSLServerFixture.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace Velmora::Test;
using Velmora::OpenSSL::CSSLContext;
using Velmora::Socket::CSocket;
using Velmora::Socket::InternetAddress;

TEST_F(SSLSocketServer, HandshakeThenDecryptedReadsAndEncryptedWrites)
{
   for (int maxVersion : {TLS1_2_VERSION, 0})
   {
      SCOPED_TRACE(maxVersion);
      SSL_CTX* context = Velmora::Test::MakeClientContext(false, maxVersion);
      {
         Client client(context, open->GetListeningPort());
         ASSERT_TRUE(client.Connect());
         ASSERT_TRUE(client.Write("hello, server"));
         EXPECT_EQ(client.Read(13), "hello, server");
      }
      SSL_CTX_free(context);
   }
   EXPECT_TRUE(AllReleased(*open, 2));
   EXPECT_EQ(open->received, "hello, serverhello, server");
   // The application's own read request of each connection posted nothing.
   EXPECT_EQ(open->refusedReads, 2);
   EXPECT_EQ(JoinErrors(*open), "");
}

TEST_F(SSLSocketServer, OneLargeRecordArrivesInNumberedBufferSizedPieces)
{
   SSL_CTX* context = Velmora::Test::MakeClientContext(false);
   {
      Client client(context, open->GetListeningPort());
      ASSERT_TRUE(client.Connect());
      std::string request(3000, '\0');
      for (std::size_t i = 0; i < request.size(); ++i)
      {
         request[i] = static_cast<char>('a' + i % 26);
      }
      ASSERT_TRUE(client.Write(request)); // one record
      EXPECT_EQ(client.Read(request.size()), request);
   }
   SSL_CTX_free(context);
   ASSERT_TRUE(AllReleased(*open, 1));

   auto reads = open->reads;
   std::sort(reads.begin(), reads.end());
   EXPECT_EQ(reads, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {0, 1024}, {1, 1024}, {2, 952}}));
}

TEST_F(SSLSocketServer, ClientCertificateIsDemanded)
{
   for (int maxVersion : {TLS1_2_VERSION, 0})
   {
      SCOPED_TRACE(maxVersion);
      SSL_CTX* without = Velmora::Test::MakeClientContext(false, maxVersion);
      {
         Client client(without, strict->GetListeningPort());
         // Below TLS 1.3 the handshake itself fails; with TLS 1.3 the client
         // finishes first and finds the connection gone at its first read.
         if (client.Connect() && client.Write("let me in"))
         {
            EXPECT_EQ(client.Read(9), "");
         }
      }
      SSL_CTX_free(without);
      ERR_clear_error();
   }
   // The failed connections are reported and given back.
   EXPECT_TRUE(AllReleased(*strict, 2));
   const std::string errors = JoinErrors(*strict);
   EXPECT_NE(errors.find("CAsyncSocketConnectionManager::HandleOperation() - Exception: "
                         "CAsyncConnector::HandleError() - "),
             std::string::npos)
       << errors;
   EXPECT_NE(errors.find("peer did not return a certificate"), std::string::npos) << errors;
   EXPECT_EQ(strict->received, "");

   SSL_CTX* with = Velmora::Test::MakeClientContext(true);
   {
      Client client(with, strict->GetListeningPort());
      ASSERT_TRUE(client.Connect());
      ASSERT_TRUE(client.Write("certified"));
      EXPECT_EQ(client.Read(9), "certified");
   }
   SSL_CTX_free(with);
   EXPECT_TRUE(AllReleased(*strict, 3));
}

// The alerts a client has read; the info callback runs on the thread that
// drives the client.
std::vector<int> s_alertsRead;

void RecordAlert(const SSL* /*ssl*/, int where, int value)
{
   if ((where & SSL_CB_READ_ALERT) != 0)
   {
      s_alertsRead.push_back(value & 0xFF);
   }
}

// A client refused for want of a certificate is told why before the
// connection goes: the alert reaches it ahead of the close.
TEST_F(SSLSocketServer, RefusedClientReadsTheAlert)
{
   struct Case
   {
      int maxVersion;
      int alert;
   };
   const Case cases[] = {
       {TLS1_2_VERSION, SSL_AD_HANDSHAKE_FAILURE},
       {TLS1_3_VERSION, SSL_AD_CERTIFICATE_REQUIRED},
   };
   for (const Case& test : cases)
   {
      SCOPED_TRACE(test.maxVersion);
      s_alertsRead.clear();
      SSL_CTX* without = MakeClientContext(false, test.maxVersion);
      SSL_CTX_set_info_callback(without, RecordAlert);
      {
         Client client(without, strict->GetListeningPort());
         // Below TLS 1.3 the alert ends the client's handshake; with TLS 1.3
         // the client has finished first and reads the alert next.
         int result = SSL_connect(client.Handle());
         if (result == 1)
         {
            char byte;
            result = SSL_read(client.Handle(), &byte, 1);
         }
         EXPECT_LE(result, 0);
         EXPECT_EQ(SSL_get_error(client.Handle(), result), SSL_ERROR_SSL);
      }
      SSL_CTX_free(without);
      ERR_clear_error();
      EXPECT_EQ(s_alertsRead, std::vector<int>{test.alert});
   }
   EXPECT_TRUE(AllReleased(*strict, 2));
}

TEST_F(SSLSocketServer, WithoutSSLBytesPassStraightThrough)
{
   CSocket client(Velmora::Platform::CreateStreamSocket());
   client.Connect(InternetAddress(Loopback(), plain->GetListeningPort()));
   client.SetReadTimeout(10000);
   ASSERT_EQ(client.Write("plain text", 10), 10u);
   char echoed[10];
   std::uint32_t done = 0;
   while (done < sizeof echoed)
   {
      std::uint32_t read = 0;
      client.Read(echoed + done, sizeof echoed - done, read);
      done += read;
   }
   EXPECT_EQ(std::string(echoed, sizeof echoed), "plain text");
   EXPECT_TRUE(plain->signal.WaitFor([&] { return plain->established == 1; }));
   EXPECT_EQ(plain->refusedReads, 0);
}

TEST_F(SSLSocketServer, CorruptedCipherTextEndsTheConnection)
{
   CSocket client(Velmora::Platform::CreateStreamSocket());
   client.Connect(InternetAddress(Loopback(), open->GetListeningPort()));
   client.SetReadTimeout(10000);
   const std::string garbage = "GET / HTTP/1.0\r\n\r\n"; // not TLS at all
   ASSERT_EQ(client.Write(garbage.data(), static_cast<std::uint32_t>(garbage.size())),
             garbage.size());
   EXPECT_TRUE(AllReleased(*open, 1));
   EXPECT_NE(JoinErrors(*open).find("CAsyncConnector::HandleError()"), std::string::npos);
}

// Many connections at once, each with several round trips, on four I/O
// threads: connectors of different connections pump in parallel over one
// shared context.
TEST_F(SSLSocketServer, ConcurrentConnectionsEachGetTheirOwnEcho)
{
   constexpr int kClients = 8;
   constexpr int kRoundTrips = 20;
   // Shared by the client threads; CSSLContext prepares it for that.
   const CSSLContext shared(Velmora::Test::MakeClientContext(true));
   SSL_CTX* context = shared.GetContext();
   std::atomic<int> good{0};
   std::vector<std::thread> clients;
   for (int c = 0; c < kClients; ++c)
   {
      clients.emplace_back(
          [&, c]
          {
             Client client(context,
                           c % 2 == 0 ? open->GetListeningPort() : strict->GetListeningPort());
             if (!client.Connect())
             {
                return;
             }
             for (int i = 0; i < kRoundTrips; ++i)
             {
                const std::string message =
                    "client " + std::to_string(c) + " message " + std::to_string(i) + ";";
                if (!client.Write(message) || client.Read(message.size()) != message)
                {
                   return;
                }
             }
             good.fetch_add(1);
          });
   }
   for (std::thread& client : clients)
   {
      client.join();
   }
   EXPECT_EQ(good.load(), kClients);
   EXPECT_TRUE(AllReleased(*open, kClients / 2));
   EXPECT_TRUE(AllReleased(*strict, kClients / 2));
   EXPECT_EQ(JoinErrors(*open) + JoinErrors(*strict), "");
}

// Peers we did not write: Python's ssl module, with and without a client
// certificate, against both servers.
TEST_F(SSLSocketServer, PythonSslPeer)
{
   const fs::path script = fs::path(__FILE__).parent_path() / "python_tls_peer.py";
   const fs::path result =
       fs::temp_directory_path() /
       ("velmora-python-peer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
        "-" + std::to_string(open->GetListeningPort()));

   struct Case
   {
      EchoingServer* server;
      const char* mode;
      bool accepted;
   };
   const Case cases[] = {
       {open.get(), "none", true},
       {strict.get(), "cert", true},
       {strict.get(), "none", false},
   };
   for (const Case& test : cases)
   {
      SCOPED_TRACE(test.mode);
      fs::remove(result);
      // `timeout` ends the interpreter (by its PID) if it hangs.
      const std::string command = "timeout 30 python3 '" + script.string() + "' " +
                                  std::to_string(test.server->GetListeningPort()) +
                                  " '" VELMORA_TEST_CERTS "' " + test.mode + " 'python says hi' '" +
                                  result.string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
      std::ifstream file(result);
      std::stringstream outcome;
      outcome << file.rdbuf();
      if (test.accepted)
      {
         EXPECT_EQ(outcome.str(), "ok");
      }
      else
      {
         EXPECT_EQ(outcome.str().rfind("failed", 0), 0u) << outcome.str();
      }
   }
   fs::remove(result);
   EXPECT_TRUE(AllReleased(*open, 1));
   EXPECT_TRUE(AllReleased(*strict, 2));
}

} // namespace
