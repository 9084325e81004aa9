#include <OpenSSL/Connector.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>

#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <malloc.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using Velmora::OpenSSL::CSSLContext;
using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::OpenSSL::RecordBuffers;
using Velmora::Socket::CBufferAllocator;
using Velmora::Test::CRecordingConnector;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsCounted = false; // the sanitizers bring their own allocator
#else
constexpr bool kHeapIsCounted = true;
#endif

std::size_t HeapInUse()
{
   return mallinfo2().uordblks;
}

// Moves cipher text both ways until neither side has anything more to say.
void Shuttle(CRecordingConnector& client, CRecordingConnector& server)
{
   for (int round = 0; round < 50; ++round)
   {
      const std::string toServer = client.TakeCipher();
      const std::string toClient = server.TakeCipher();
      if (toServer.empty() && toClient.empty())
      {
         return;
      }
      for (std::size_t at = 0; at < toServer.size(); at += 1024)
      {
         server.Receive(toServer.substr(at, 1024));
      }
      for (std::size_t at = 0; at < toClient.size(); at += 1024)
      {
         client.Receive(toClient.substr(at, 1024));
      }
   }
   FAIL() << "the connectors never went quiet";
}

// What an idle connection holds depends on the library's configuration and
// on the state of the heap: the curve a system policy prefers, the signature
// algorithms, the peer's chain and the allocator's reuse move it by a few KiB
// around the 32 KiB goal, which the connector memory benchmark measures under
// a stated configuration. The bound here holds on any policy and still
// catches the fault that costs most: OpenSSL's record buffers kept between
// records (about 33 KiB more per connection).
constexpr std::size_t kIdleBound = 48 * 1024;

struct IdleCase
{
   const char* name;
   int maxVersion;
   bool clientCertificate;
};

void PrintTo(const IdleCase& test, std::ostream* out)
{
   *out << test.name;
}

std::string IdleCaseName(const ::testing::TestParamInfo<IdleCase>& info)
{
   return info.param.name;
}

class ConnectorMemory : public ::testing::TestWithParam<IdleCase>
{
};

// Heap per idle server connection (handshake done, a message each way,
// nothing pending) over `connections` of them, as `test` and
// `recordBuffers` say. The first connection, made before the count starts,
// pays for what is made once per process.
std::size_t IdleBytesPerConnection(const IdleCase& test, RecordBuffers recordBuffers,
                                   std::size_t connections)
{
   CBufferAllocator allocator(1024, 64);
   const CSSLContext serverContext(Velmora::Test::MakeServerContext());
   const CSSLContext clientContext(
       Velmora::Test::MakeClientContext(test.clientCertificate, test.maxVersion));
   std::vector<std::unique_ptr<CRecordingConnector>> idle;
   idle.reserve(connections + 1);
   std::size_t before = 0;
   for (std::size_t i = 0; i <= connections; ++i)
   {
      if (i == 1)
      {
         before = HeapInUse();
      }
      auto server = std::make_unique<CRecordingConnector>(serverContext, allocator);
      CRecordingConnector client(clientContext, allocator);
      server->SetRecordBuffers(recordBuffers);
      server->SetAcceptState();
      if (test.clientCertificate)
      {
         server->SetVerifyMode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
      }
      client.SetConnectState();
      client.Send(std::string(200, 'c'));
      Shuttle(client, *server);
      server->Send(std::string(200, 's'));
      Shuttle(client, *server);
      EXPECT_EQ(server->plain.size(), 200u);
      EXPECT_EQ(client.plain.size(), 200u);
      // The recorded bytes are the test's, not the connection's.
      server->plain = std::string();
      idle.push_back(std::move(server));
   }
   return (HeapInUse() - before) / connections;
}

// An idle server connection keeps neither OpenSSL's record buffers nor the
// memory BIO buffer of its handshake flight.
TEST_P(ConnectorMemory, IdleServerConnectionStaysWithinItsBudget)
{
   if (!kHeapIsCounted)
   {
      GTEST_SKIP() << "the heap is not glibc's under a sanitizer";
   }
   CUsesOpenSSL uses(true);
   const std::size_t perConnection =
       IdleBytesPerConnection(GetParam(), RecordBuffers::ReleasedWhenIdle, 64);
   EXPECT_LE(perConnection, kIdleBound) << perConnection << " bytes per idle connection";
}

INSTANTIATE_TEST_SUITE_P(
    Connections, ConnectorMemory,
    ::testing::Values(IdleCase{"Tls13", 0, false}, IdleCase{"Tls13ClientCertificate", 0, true},
                      IdleCase{"Tls12", TLS1_2_VERSION, false},
                      IdleCase{"Tls12ClientCertificate", TLS1_2_VERSION, true}),
    IdleCaseName);

// A connector told to keep its record buffers keeps them (a read and a write
// buffer of about 16 KiB each; the bound asks for one) between records; the
// default gives them back, and stays within the idle bound.
TEST(ConnectorRecordBuffers, KeptRecordBuffersStayWithAnIdleConnection)
{
   if (!kHeapIsCounted)
   {
      GTEST_SKIP() << "the heap is not glibc's under a sanitizer";
   }
   CUsesOpenSSL uses(true);

   const IdleCase plain{"Tls13", 0, false};
   const std::size_t released = IdleBytesPerConnection(plain, RecordBuffers::ReleasedWhenIdle, 32);
   const std::size_t kept = IdleBytesPerConnection(plain, RecordBuffers::Kept, 32);
   EXPECT_LE(released, kIdleBound) << released << " bytes per idle connection";
   EXPECT_GE(kept, released + 16 * 1024) << kept << " against " << released << " bytes";
}

} // namespace
