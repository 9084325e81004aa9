// The context new connections take, replaced while both echo servers accept
// connections on their I/O threads: every handshake gets one whole
// certificate, a connection keeps the context it was made from after the
// source has let go of it, and a new connection gets the latest one.

#include <tests/server/support/CertificateTestSupport.h>
#include <tests/server/support/EchoServerTestSupport.h>

#include <OpenSSL/SSLContextSource.h>

#include <atomic>

namespace
{

using namespace Velmora::Kelvane::EchoFixture;
using Velmora::Kelvane::CertificateFixture::kDemoSubject;
using Velmora::Kelvane::CertificateFixture::MakeServerPem;

const std::string kNewSubject = "/O=Velmora Demo Swapped/CN=localhost";

// Where the second certificate lives, made once for the suite (before any
// thread of a test runs, as making it forks).
fs::path NewFolder()
{
   static const fs::path folder =
       fs::temp_directory_path() / ("velmora-swap-" + std::to_string(::getpid()));
   return folder;
}

bool Echoes(Client& client, const std::string& payload)
{
   const std::string message = Framed(payload);
   return client.Send(message) && client.Receive(message.size()) == message;
}

class ContextReloadTest : public ::testing::Test
{
protected:
   static void SetUpTestSuite()
   {
      fs::create_directories(NewFolder());
      fs::copy_file(fs::path(VELMORA_TEST_CERTS) / "root.pem", NewFolder() / "root.pem",
                    fs::copy_options::overwrite_existing);
      ASSERT_TRUE(MakeServerPem(NewFolder() / "server.pem", kNewSubject));
   }

   static void TearDownTestSuite()
   {
      std::error_code ignored;
      fs::remove_all(NewFolder(), ignored);
   }

   // Declared before the servers, so that they never outlive it.
   OpenSSL::CSSLContext first{ServerContextFromTestCertificates()};
   OpenSSL::CSSLContextSource source{first};
   Assembly assembly;
};

TEST_F(ContextReloadTest, ConnectionsAcceptedWhileTheContextIsReplacedEachGetOneWholeCertificate)
{
   // Set while both already accept: from the next connection on.
   assembly.server1.SetContextSource(&source);
   assembly.server2.SetContextSource(&source);

   constexpr int kReplacements = 6;
   constexpr int kThreads = 3;
   constexpr int kConnectionsPerThread = 8;
   // Built before the clients start: building reads the current folder.
   std::vector<SSL_CTX*> replacements;
   for (int i = 0; i < kReplacements; ++i)
   {
      replacements.push_back(ServerContextFromTestCertificates(
          i % 2 == 0 ? NewFolder() : fs::path(VELMORA_TEST_CERTS)));
   }

   Client before(assembly.Port1(), false);
   ASSERT_TRUE(before.Handshake());
   source.Replace(replacements[0]);
   // Made from the first replacement, which the next one lets go of.
   Client between(assembly.Port2(), true);
   ASSERT_TRUE(between.Handshake());
   EXPECT_EQ(between.PeerSubject(), kNewSubject);

   std::atomic<int> completed{0};
   std::atomic<int> failures{0};
   std::vector<std::thread> clients;
   for (int t = 0; t < kThreads; ++t)
   {
      clients.emplace_back(
          [&, t]
          {
             for (int i = 0; i < kConnectionsPerThread; ++i)
             {
                const bool second = (t + i) % 2 == 1;
                Client client(second ? assembly.Port2() : assembly.Port1(), second);
                const bool ok =
                    client.Handshake() &&
                    (client.PeerSubject() == kDemoSubject || client.PeerSubject() == kNewSubject) &&
                    Echoes(client, "swap " + std::to_string(i));
                failures += ok ? 0 : 1;
                ++completed;
             }
          });
   }
   // Each replacement lands while the clients are part-way through.
   constexpr int kTotal = kThreads * kConnectionsPerThread;
   for (int i = 1; i < kReplacements; ++i)
   {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (completed.load() < i * kTotal / kReplacements &&
             std::chrono::steady_clock::now() < deadline)
      {
         std::this_thread::yield();
      }
      source.Replace(replacements[i]);
   }
   for (std::thread& client : clients)
   {
      client.join();
   }
   EXPECT_EQ(failures.load(), 0);
   EXPECT_EQ(completed.load(), kTotal);

   // The last replacement was made from the demonstration folder.
   Client after(assembly.Port2(), true);
   ASSERT_TRUE(after.Handshake());
   EXPECT_EQ(after.PeerSubject(), kDemoSubject);
   EXPECT_TRUE(Echoes(after, "after"));
   EXPECT_TRUE(Echoes(before, "made before the source was set"));
   EXPECT_TRUE(Echoes(between, "made from a context nothing but it holds"));
   EXPECT_EQ(between.PeerSubject(), kNewSubject);
}

TEST_F(ContextReloadTest, AReplacementThatIsNoContextLeavesTheCurrentOne)
{
   assembly.server1.SetContextSource(&source);
   source.Replace(ServerContextFromTestCertificates(NewFolder()));
   EXPECT_THROW(source.Replace(nullptr), const char*);
   Client client(assembly.Port1(), false);
   ASSERT_TRUE(client.Handshake());
   EXPECT_EQ(client.PeerSubject(), kNewSubject);
   EXPECT_TRUE(Echoes(client, "still the last good one"));
}

} // namespace
