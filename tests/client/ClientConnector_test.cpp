#include <client/ClientConnector.h>

#include <client/SSLContexts.h>
#include <client/UsesOpenSSL.h>

#include <tests/client/support/TestSupport.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// The socket side of a connector: collects encrypted output and takes every
// decrypted byte the connector offers.
class CFakeSocket final : public IConnectorSocket
{
public:
   void WriteData(const unsigned char* data, int length) override
   {
      toServer.insert(toServer.end(), data, data + length);
   }
   void ReadData() override
   {
      unsigned char buffer[7]; // small on purpose: several reads per block
      // At most 7 bytes leave per call, so the 9-byte frame of "hello" takes at least two. The
      // result must not be negative, since it is used as the end of the range copied below.
      const int n = connector->Read(buffer, sizeof(buffer));
      plain.insert(plain.end(), buffer, buffer + n);
      ++readCalls;
   }

   // Connector and socket refer to each other, so this is set once the connector exists and before
   // any data can reach ReadData.
   COpenSSLConnector* connector = nullptr;
   Bytes toServer;
   Bytes plain;
   int readCalls = 0;
};

// An echo server over memory BIOs, driven by the test.
class CMemoryServer
{
public:
   // `serverPem`: the certificate and key it presents, in the certificate
   // directory.
   explicit CMemoryServer(bool requireClientCertificate, const char* serverPem = "server.pem")
   {
      m_context = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_default_passwd_cb(m_context, PassPhraseCallback);
      const std::string pem = TidewellTest::CertificateDirectory() + "/" + serverPem;
      EXPECT_EQ(SSL_CTX_use_certificate_file(m_context, pem.c_str(), SSL_FILETYPE_PEM), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(m_context, pem.c_str(), SSL_FILETYPE_PEM), 1);
      if (requireClientCertificate)
      {
         SSL_CTX_load_verify_locations(m_context, "./root.pem", nullptr);
         SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      m_ssl = SSL_new(m_context);
      m_in = BIO_new(BIO_s_mem());
      m_out = BIO_new(BIO_s_mem());
      SSL_set_bio(m_ssl, m_in, m_out);
      SSL_set_accept_state(m_ssl);
   }
   ~CMemoryServer()
   {
      SSL_free(m_ssl);
      SSL_CTX_free(m_context);
   }

   // Cipher text from the client in; echoes every decrypted block, `copies`
   // times in one record. Returns the cipher text for the client.
   Bytes Exchange(const Bytes& fromClient, int copies = 1)
   {
      if (!fromClient.empty())
      {
         BIO_write(m_in, fromClient.data(), static_cast<int>(fromClient.size()));
      }
      unsigned char buffer[4096];
      int n = 0;
      // SSL_read also carries the handshake forward, leaving the server's replies in m_out. It
      // returns zero or less when it needs more input or has failed, and that ends the loop; an
      // alert written on failure is still collected below.
      while ((n = SSL_read(m_ssl, buffer, sizeof(buffer))) > 0)
      {
         std::string record;
         for (int i = 0; i < copies; ++i)
         {
            record.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
         }
         SSL_write(m_ssl, record.data(), static_cast<int>(record.size()));
      }
      // Client and server share this thread and so one OpenSSL error queue. An entry left by the
      // server's last read could make the client's next SSL_get_error report a failure that is not
      // its own.
      ERR_clear_error();
      Bytes out;
      while (BIO_ctrl_pending(m_out) > 0)
      {
         n = BIO_read(m_out, buffer, sizeof(buffer));
         out.insert(out.end(), buffer, buffer + n);
      }
      return out;
   }

private:
   SSL_CTX* m_context = nullptr;
   SSL* m_ssl = nullptr;
   BIO* m_in = nullptr;
   BIO* m_out = nullptr;
};

// Puts a 4-byte big-endian length before the text. The length counts the text only: "hello"
// becomes 00 00 00 05 and five characters, 9 bytes in all.
Bytes Frame(const std::string& text)
{
   const auto n = static_cast<std::uint32_t>(text.size());
   Bytes message(4 + text.size());
   message[0] = static_cast<unsigned char>(n >> 24);
   message[1] = static_cast<unsigned char>(n >> 16);
   message[2] = static_cast<unsigned char>(n >> 8);
   message[3] = static_cast<unsigned char>(n);
   std::memcpy(message.data() + 4, text.data(), text.size());
   return message;
}

// Whether a suite has made the program's certificate directory.
bool g_madeCertificates = false;

class ClientConnectorTest : public ::testing::Test
{
protected:
   static void SetUpTestSuite()
   {
      TidewellTest::CertificateDirectory();
      g_madeCertificates = true;
      s_openSSL = new CUsesOpenSSL(true);
   }
   // The certificate directory serves every suite of the program: it goes
   // when the program ends (see CCertificateDirectoryRemover).
   static void TearDownTestSuite() { delete s_openSSL; }

   void SetUp() override
   {
      m_plain = CreateSSLContext();
      m_clientCert = CreateClientCertContext();
      // Making the two contexts must not have raised a message box; the recorder would hold it.
      EXPECT_TRUE(m_boxes.Boxes().empty());
   }
   void TearDown() override
   {
      SSL_CTX_free(m_plain);
      SSL_CTX_free(m_clientCert);
   }

   // Moves bytes both ways until neither side has anything more to say.
   // Feeds the client in pieces of at most 1024 bytes, as the socket does.
   static void Pump(CClientConnector& connector, CFakeSocket& socket, CMemoryServer& server,
                    int copies = 1)
   {
      // The bound keeps two sides that never fall silent from hanging the test; normally the
      // exchange ends earlier, in a round that moves nothing either way.
      for (int round = 0; round < 20; ++round)
      {
         Bytes toServer;
         // Swapping empties the collector before the client is fed, so whatever the connector
         // writes while handling the reply is kept for the next round.
         toServer.swap(socket.toServer);
         const Bytes toClient = server.Exchange(toServer, copies);
         if (toServer.empty() && toClient.empty())
         {
            return;
         }
         for (std::size_t at = 0; at < toClient.size(); at += 1024)
         {
            const std::size_t n = std::min<std::size_t>(1024, toClient.size() - at);
            // An exception from here leaves Pump at once, and the rest of this round's reply is
            // never delivered.
            connector.DataReceived(toClient.data() + at, static_cast<int>(n));
         }
      }
   }

   static CUsesOpenSSL* s_openSSL;
   TidewellTest::CMessageBoxRecorder m_boxes;
   SSL_CTX* m_plain = nullptr;
   SSL_CTX* m_clientCert = nullptr;
};

CUsesOpenSSL* ClientConnectorTest::s_openSSL = nullptr;

class CCertificateDirectoryRemover : public ::testing::Environment
{
public:
   void TearDown() override
   {
      if (g_madeCertificates)
      {
         TidewellTest::RemoveCertificateDirectory();
      }
   }
};

const auto* const g_remover = ::testing::AddGlobalTestEnvironment(new CCertificateDirectoryRemover);

TEST_F(ClientConnectorTest, MessageQueuedBeforeHandshakeIsEchoedAfterIt)
{
   std::vector<std::string> trace;
   SetDebugOutputSink([&trace](const std::string& text) { trace.push_back(text); });
   CFakeSocket socket;
   CClientConnector connector(m_plain, &socket, "localhost", false);
   socket.connector = &connector;
   connector.SetConnectState();
   connector.StartHandshake();
   ASSERT_FALSE(socket.toServer.empty()) << "no client hello";
   const Bytes message = Frame("hello");
   // The server does not exist yet, so the handshake cannot have finished and the connector has to
   // hold the message back until it has.
   connector.Write(message.data(), static_cast<int>(message.size()));
   CMemoryServer server(false);
   Pump(connector, socket, server);
   SetDebugOutputSink({});
   EXPECT_EQ(socket.plain, message);
   EXPECT_GT(socket.readCalls, 1);
   EXPECT_NE(std::find(trace.begin(), trace.end(), "SSL_want_read\n"), trace.end());
   EXPECT_NE(std::find(trace.begin(), trace.end(), "No data used\n"), trace.end());
   EXPECT_NE(std::find(trace.begin(), trace.end(), "all data used\n"), trace.end());
}

TEST_F(ClientConnectorTest, TwoMessagesInOneRecordReachTheSocketInOrder)
{
   CFakeSocket socket;
   CClientConnector connector(m_plain, &socket, "localhost", false);
   socket.connector = &connector;
   connector.SetConnectState();
   connector.StartHandshake();
   CMemoryServer server(false);
   // Finishes the handshake first, so that the write below is not mixed with it.
   Pump(connector, socket, server);
   Bytes both = Frame("first");
   const Bytes second = Frame("second message");
   both.insert(both.end(), second.begin(), second.end());
   connector.Write(both.data(), static_cast<int>(both.size()));
   // Both frames, 9 + 18 bytes, go out in one write, and the server returns the block twice in one
   // record. The 54 bytes need at least eight reads of 7, so frames are split across reads and
   // must still join up in order.
   Pump(connector, socket, server, 2);
   Bytes expected = both;
   expected.insert(expected.end(), both.begin(), both.end());
   EXPECT_EQ(socket.plain, expected);
}

struct VerifyCase
{
   const char* name;
   const char* host;
   bool verifyPeer;
   // What the connector says when it refuses the certificate, or nullptr
   // when it accepts it.
   const char* failure;
   // server.pem names DNS:localhost and IP:127.0.0.1 (CN localhost);
   // prefix-server.pem has no subjectAltName and CN localhost.tidewell.
   const char* serverPem = "server.pem";
};

// Named by its host in test output.
void PrintTo(const VerifyCase& c, std::ostream* out)
{
   *out << c.host << " against " << c.serverPem;
}

class ClientConnectorVerifyTest : public ClientConnectorTest,
                                  public ::testing::WithParamInterface<VerifyCase>
{
};

TEST_P(ClientConnectorVerifyTest, NamesOfTheCertificateAgainstHost)
{
   const VerifyCase& c = GetParam();
   const bool accepted = c.failure == nullptr;
   CFakeSocket socket;
   CClientConnector connector(m_plain, &socket, c.host, c.verifyPeer);
   socket.connector = &connector;
   connector.SetConnectState();
   connector.StartHandshake();
   const Bytes message = Frame("ping");
   connector.Write(message.data(), static_cast<int>(message.size()));
   CMemoryServer server(false, c.serverPem);
   bool failed = false;
   try
   {
      Pump(connector, socket, server);
   }
   catch (const char* text)
   {
      EXPECT_STREQ(text, "TODO");
      failed = true;
   }
   EXPECT_EQ(!failed, accepted);
   EXPECT_EQ(socket.plain == message, accepted);
   EXPECT_EQ(connector.GetFailure(), accepted ? "" : c.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ClientConnectorVerifyTest,
    ::testing::Values(
        VerifyCase{"Name", "localhost", true, nullptr},
        VerifyCase{"NameInCapitals", "LOCALHOST", true, nullptr},
        VerifyCase{"NameInMixedCase", "LocalHost", true, nullptr},
        VerifyCase{"BeginningOfTheName", "local", true,
                   "TLS handshake failed: certificate verify failed: the server's certificate "
                   "is for DNS:localhost, IP:127.0.0.1, CN=localhost, not for local"},
        VerifyCase{"NameWithTrailingDot", "localhost.", true,
                   "TLS handshake failed: certificate verify failed: the server's certificate "
                   "is for DNS:localhost, IP:127.0.0.1, CN=localhost, not for localhost."},
        VerifyCase{"AddressOfTheIPEntry", "127.0.0.1", true, nullptr},
        VerifyCase{"AddressInBrackets", "[127.0.0.1]", true, nullptr},
        VerifyCase{"OtherLoopbackAddress", "127.0.0.2", true,
                   "TLS handshake failed: certificate verify failed: the server's certificate "
                   "is for DNS:localhost, IP:127.0.0.1, CN=localhost, not for 127.0.0.2"},
        VerifyCase{"IPv6Loopback", "::1", true,
                   "TLS handshake failed: certificate verify failed: the server's certificate "
                   "is for DNS:localhost, IP:127.0.0.1, CN=localhost, not for ::1"},
        VerifyCase{"CommonNameWithoutAlternativeNames", "LOCALHOST.tidewell", true, nullptr,
                   "prefix-server.pem"},
        VerifyCase{"HostOnlyTheBeginningOfTheCommonName", "localhost", true,
                   "TLS handshake failed: certificate verify failed: the server's certificate "
                   "is for CN=localhost.tidewell, not for localhost",
                   "prefix-server.pem"},
        VerifyCase{"NoVerification", "anything", false, nullptr}),
    [](const ::testing::TestParamInfo<VerifyCase>& row) { return row.param.name; });

TEST_F(ClientConnectorTest, ClientCertificateOnlyWithItsContext)
{
   for (const bool withCertificate : {true, false})
   {
      CFakeSocket socket;
      CClientConnector connector(withCertificate ? m_clientCert : m_plain, &socket, "localhost",
                                 false);
      socket.connector = &connector;
      connector.SetConnectState();
      connector.StartHandshake();
      CMemoryServer server(true);
      bool failed = false;
      try
      {
         Pump(connector, socket, server);
         // In TLS 1.3 the server's verdict reaches the client with its first
         // reply, so a message has to go round.
         const Bytes message = Frame("cert");
         connector.Write(message.data(), static_cast<int>(message.size()));
         Pump(connector, socket, server);
         EXPECT_EQ(socket.plain, message);
      }
      catch (const char*)
      {
         failed = true;
         // The server's alert, in OpenSSL's words.
         EXPECT_EQ(connector.GetFailure().rfind("TLS handshake failed: ", 0), 0u)
             << connector.GetFailure();
         EXPECT_NE(connector.GetFailure().find("alert"), std::string::npos)
             << connector.GetFailure();
      }
      EXPECT_EQ(failed, !withCertificate);
   }
}

TEST_F(ClientConnectorTest, ChunksStillQueuedAreFreedWithTheConnector)
{
   // Leak checking (ASan) is what sees a fault here.
   CFakeSocket socket;
   auto* connector = new CClientConnector(m_plain, &socket, "localhost", false);
   socket.connector = connector;
   // StartHandshake is left out on purpose of the case: nothing can be encrypted, so the three
   // 14-byte chunks are still queued when the connector is deleted.
   connector->SetConnectState();
   const Bytes message = Frame("never sent");
   for (int i = 0; i < 3; ++i)
   {
      connector->Write(message.data(), static_cast<int>(message.size()));
   }
   delete connector;
   SUCCEED();
}

TEST_F(ClientConnectorTest, GarbageFromTheServerThrowsTodo)
{
   CFakeSocket socket;
   CClientConnector connector(m_plain, &socket, "localhost", false);
   socket.connector = &connector;
   connector.SetConnectState();
   connector.StartHandshake();
   const char garbage[] = "Too much data! Go away!\r\n";
   EXPECT_THROW(
       connector.DataReceived(reinterpret_cast<const unsigned char*>(garbage), sizeof(garbage) - 1),
       const char*);
   EXPECT_EQ(connector.GetFailure(), "TLS handshake failed: wrong version number");
}

TEST(PassPhraseCallback, CopiesOnlyWhenItFits)
{
   char buffer[16];
   const std::string phrase = GetPassPhrase();
   // A buffer of exactly the phrase's length has no room for the terminating null, so the callback
   // must refuse with 0. The 16-byte buffer below fits, and the length returned does not count the
   // null.
   EXPECT_EQ(PassPhraseCallback(buffer, static_cast<int>(phrase.size()), 0, nullptr), 0);
   EXPECT_EQ(PassPhraseCallback(buffer, sizeof(buffer), 0, nullptr),
             static_cast<int>(phrase.size()));
   EXPECT_STREQ(buffer, phrase.c_str());
}

} // namespace
