#pragma once

// A client connector and a server connector wired back to back in memory, for
// the connector suites: the test decides when and in which pieces cipher text
// crosses, and every buffer the connectors took must be back at the end.

#include <OpenSSL/Connector.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>
#include <Win32/Utils.h>

#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Velmora::Test
{

inline constexpr std::size_t kPairBufferSize = 1024;

// Hands `bytes` to `to` in received buffers of at most `chunk` bytes.
inline void Deliver(CRecordingConnector& to, const std::string& bytes,
                    std::size_t chunk = kPairBufferSize)
{
   for (std::size_t at = 0; at < bytes.size(); at += chunk)
   {
      to.Receive(bytes.substr(at, chunk));
   }
}

inline std::string FirstLine(const std::wstring& text)
{
   return Win32::ToNarrowString(text.substr(0, text.find(L'\n')));
}

inline std::string FormattedError(unsigned long error)
{
   char text[256];
   ERR_error_string_n(error, text, sizeof text);
   return text;
}

// A client connector and a server connector wired back to back in memory:
// the test decides when and in which pieces cipher text crosses.
class ConnectorPair : public ::testing::Test
{
protected:
   // The list destructors trace what they release; keep it out of the log.
   void SetUp() override { Win32::SetLogFileName("/dev/null"); }

   void Build(int maxVersion = 0, bool clientCertificate = false, bool requireCertificate = false,
              bool largeClientBuffers = false)
   {
      m_serverContext = std::make_unique<OpenSSL::CSSLContext>(MakeServerContext(maxVersion));
      m_clientContext =
          std::make_unique<OpenSSL::CSSLContext>(MakeClientContext(clientCertificate));
      server = std::make_unique<CRecordingConnector>(*m_serverContext, m_allocator);
      client = std::make_unique<CRecordingConnector>(
          *m_clientContext, largeClientBuffers ? m_largeAllocator : m_allocator);
      server->SetCipherTextBIOs(m_bios);
      client->SetCipherTextBIOs(m_bios);
      server->SetAcceptState();
      server->SetIdContext(0);
      if (requireCertificate)
      {
         server->SetVerifyMode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
      }
      client->SetConnectState();
   }

   // Moves cipher text both ways, in pieces of at most `chunk` bytes, until
   // neither side has anything more to say.
   void Shuttle(std::size_t chunk = kPairBufferSize)
   {
      for (int round = 0; round < 50; ++round)
      {
         const std::string toServer = client->TakeCipher();
         const std::string toClient = server->TakeCipher();
         if (toServer.empty() && toClient.empty())
         {
            return;
         }
         Deliver(*server, toServer, chunk);
         Deliver(*client, toClient, chunk);
      }
      FAIL() << "the connectors never went quiet";
   }

   // Every reference a connector took has been given back.
   void ExpectBalanced(const CRecordingConnector& connector)
   {
      EXPECT_EQ(connector.plainQueued, connector.plainConsumed);
      EXPECT_EQ(connector.cipherQueued, connector.cipherConsumed);
   }

   void TearDown() override
   {
      server.reset();
      client.reset();
      // Nothing the connectors allocated is still out.
      EXPECT_EQ(m_allocator.DebugString(), L"");
      EXPECT_EQ(m_largeAllocator.DebugString(), L"");
   }

   // What Build gives both connectors.
   OpenSSL::CipherTextBIOs m_bios = OpenSSL::CipherTextBIOs::Memory;
   OpenSSL::CUsesOpenSSL m_uses{true};
   Socket::CBufferAllocator m_allocator{kPairBufferSize, 10};
   Socket::CBufferAllocator m_largeAllocator{4 * kPairBufferSize, 10};
   std::unique_ptr<OpenSSL::CSSLContext> m_serverContext;
   std::unique_ptr<OpenSSL::CSSLContext> m_clientContext;
   std::unique_ptr<CRecordingConnector> server;
   std::unique_ptr<CRecordingConnector> client;
};

} // namespace Velmora::Test
