// Services on the layer over real loopback sockets and real TLS, with the
// demonstration certificates and a blocking OpenSSL client that verifies
// them: the state of every connection is made once and destroyed once,
// messages come whole whatever the cut, a refusal reaches its hook, a
// shutdown returns once every connection is given back, a reload keeps the
// old context when the new files fail, a failing hook resets only its
// connection, and a held connection writes from a thread of the service's.

#include <Service/Framing.h>
#include <Service/Service.h>
#include <Service/ServiceHost.h>

#include <tests/OpenSSL/support/SSLServerFixture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Service
{
namespace
{

namespace fs = std::filesystem;
namespace tls = Velmora::Test;

// Atomic because connection states may be made and destroyed on the engines' threads while the
// test thread reads the counts.
std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

// The state of one connection, counting its own lifetime. Copying is forbidden because an implicit
// copy would be counted when destroyed but not when made, and the two totals would no longer
// match.
struct Counted
{
   Counted() { g_made.fetch_add(1); }
   ~Counted() { g_destroyed.fetch_add(1); }
   Counted(const Counted&) = delete;
   Counted& operator=(const Counted&) = delete;
   int messages = 0;
};

// Echoes each message in a frame of its own, and keeps in atomics what the test thread reads
// later: the refused length and the messages counted by closed connections.
class CFramedEcho : public TFramedService<Counted>
{
public:
   explicit CFramedEcho(const FramingSettings& settings = {}) : TFramedService(settings) {}

   void OnMessage(const Connection& connection, const CBytes& payload) override
   {
      ++connection.GetState().messages;
      Send(connection, payload.View());
   }

   void OnRefused(const Connection& connection, std::uint64_t length) override
   {
      // The answer is sent before the close, and the refusal test expects the client to receive
      // it.
      refused.store(length);
      Send(connection, "no");
      connection.Close();
   }

   // Last look at the state: its message count is added to a total over all connections, which
   // several engines may update at once.
   void OnClosed(Counted& state) override { closedMessages.fetch_add(state.messages); }

   std::atomic<std::uint64_t> refused{0};
   std::atomic<int> closedMessages{0};
};

// Settings that write no log to disk and give each engine a single thread; a test picks the number
// of engines.
ServiceSettings TestSettings(std::uint32_t engines = 2)
{
   ServiceSettings settings;
   settings.quiet = true;
   settings.logFile = "/dev/null";
   settings.engines.engines = engines;
   settings.engines.threads = 1;
   settings.tls.certificateFile = tls::CertPath("server.pem");
   // The demonstration key's phrase, whatever the environment says.
   settings.tls.passPhrase.environmentVariable.clear();
   return settings;
}

class ServiceHostTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // The counters are global and the tests may share a process, so each test starts them from
      // zero.
      g_made = 0;
      g_destroyed = 0;
   }

   // A failed handshake is recorded but does not stop the test, so the caller gets a client either
   // way.
   std::unique_ptr<tls::Client> Connect(std::uint16_t port)
   {
      auto client = std::make_unique<tls::Client>(m_clientContext.get(), port);
      EXPECT_TRUE(client->Connect());
      return client;
   }

   std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_clientContext{tls::MakeClientContext(false),
                                                                     SSL_CTX_free};
};

TEST_F(ServiceHostTest, MessagesCutAnyWayComeBackWholeAndEachConnectionHasItsOwnState)
{
   // Declared before the host, which refers to it, and so destroyed after it.
   CFramedEcho service;
   CServiceHost host(service, TestSettings());
   const std::uint16_t port = host.Start();
   const CFrameReader framer;
   {
      // The inner scope closes all the clients before the host is shut down.
      std::vector<std::unique_ptr<tls::Client>> clients;
      for (int i = 0; i < 6; ++i)
      {
         clients.push_back(Connect(port));
         std::string stream;
         for (int m = 0; m < 3; ++m)
         {
            const std::string message = "message " + std::to_string(i) + "." + std::to_string(m);
            stream += framer.EncodeHeader(message.size()) + message;
         }
         // Cut through a header and through a payload.
         ASSERT_TRUE(clients.back()->Write(stream.substr(0, 2)));
         // A frame is 4 + 11 = 15 bytes, so this piece holds the rest of the first header, the
         // whole first payload and the first two bytes of the second header.
         ASSERT_TRUE(clients.back()->Write(stream.substr(2, 15)));
         ASSERT_TRUE(clients.back()->Write(stream.substr(17)));
         // The echo uses the same framing as the client, so the replies must equal the sent stream
         // byte for byte.
         EXPECT_EQ(clients.back()->Read(stream.size()), stream) << i;
      }
   }
   EXPECT_TRUE(host.Shutdown());
   EXPECT_EQ(host.Errors(), 0u);
   EXPECT_EQ(g_made.load(), 6);
   EXPECT_EQ(g_destroyed.load(), 6);
   // Six connections of three messages each: 6 * 3 = 18, which needs the closing hook to have run
   // for each of them before the shutdown returned.
   EXPECT_EQ(service.closedMessages.load(), 18);
}

TEST_F(ServiceHostTest, AHeaderAnnouncingTooMuchReachesTheRefusalHookAndItsAnswerArrives)
{
   CFramedEcho service(FramingSettings{.maxLength = 16});
   CServiceHost host(service, TestSettings(1));
   auto client = Connect(host.Start());
   const CFrameReader framer;
   // 17 is the first length above the limit of 16. Only one byte of that payload is sent, so the
   // header alone must bring the refusal about.
   ASSERT_TRUE(client->Write(framer.EncodeHeader(2) + "ok" + framer.EncodeHeader(17) + "x"));
   const std::string expected = framer.EncodeHeader(2) + "ok" + framer.EncodeHeader(2) + "no";
   // Asking for one byte more than expected makes the read run on to the end of the stream, which
   // shows that the server closed after its answer.
   EXPECT_EQ(client->Read(expected.size() + 1), expected);
   EXPECT_EQ(service.refused.load(), 17u);
   client.reset();
   EXPECT_TRUE(host.Shutdown());
   EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ServiceHostTest, AShutdownWithConnectionsOpenReturnsOnceEveryOneIsGivenBack)
{
   CFramedEcho service;
   CServiceHost host(service, TestSettings(3));
   const std::uint16_t port = host.Start();
   std::vector<std::unique_ptr<tls::Client>> clients;
   const CFrameReader framer;
   for (int i = 0; i < 5; ++i)
   {
      clients.push_back(Connect(port));
      const std::string message = framer.EncodeHeader(1) + "m";
      ASSERT_TRUE(clients.back()->Write(message));
      // The echo proves that the server has this connection and its state; without it the shutdown
      // could come before the state is made, and the counts below would vary.
      ASSERT_EQ(clients.back()->Read(message.size()), message);
   }
   EXPECT_TRUE(host.Shutdown());
   EXPECT_EQ(host.Established(), 0u); // the servers are gone with their counts
   EXPECT_EQ(g_made.load(), 5);
   EXPECT_EQ(g_destroyed.load(), 5);
   EXPECT_TRUE(host.Shutdown()); // a second call does nothing
}

TEST_F(ServiceHostTest, AReloadThatFailsKeepsThePreviousContextForNewConnections)
{
   // The test deletes the certificate later, so it works on a copy in a folder named after the
   // process.
   const fs::path folder =
       fs::temp_directory_path() / ("velmora-service-reload-" + std::to_string(::getpid()));
   fs::create_directories(folder);
   fs::copy_file(tls::CertPath("server.pem"), folder / "server.pem",
                 fs::copy_options::overwrite_existing);
   ServiceSettings settings = TestSettings(1);
   settings.tls.certificateFile = (folder / "server.pem").string();

   CFramedEcho service;
   CServiceHost host(service, settings);
   const std::uint16_t port = host.Start();
   // An empty string means the reload succeeded; otherwise the string says why it failed.
   EXPECT_EQ(host.Reload(), "");
   fs::remove(folder / "server.pem");
   EXPECT_NE(host.Reload().find("cannot read the certificate from"), std::string::npos);

   // Connects after the failed reload, when the certificate file is already gone, so only a
   // context loaded earlier can serve the handshake.
   auto client = Connect(port);
   const std::string message = CFrameReader().EncodeHeader(5) + "after";
   ASSERT_TRUE(client->Write(message));
   EXPECT_EQ(client->Read(message.size()), message);
   client.reset();
   EXPECT_TRUE(host.Shutdown());
   fs::remove_all(folder);
}

TEST_F(ServiceHostTest, ClientCertificatesAreDemandedWhenTheSettingsSaySo)
{
   ServiceSettings settings = TestSettings(1);
   settings.tls.clientAuthoritiesFile = tls::CertPath("root.pem");
   settings.tls.requireClientCertificate = true;
   CFramedEcho service;
   CServiceHost host(service, settings);
   const std::uint16_t port = host.Start();

   {
      // TLS 1.3 reports the refusal at the first read after the handshake.
      tls::Client without(m_clientContext.get(), port);
      // The result is ignored on purpose: under TLS 1.3 the client may finish its side of the
      // handshake before the server rejects the missing certificate.
      without.Connect();
      const std::string message = CFrameReader().EncodeHeader(1) + "a";
      without.Write(message);
      EXPECT_EQ(without.Read(message.size()), "");
   }
   // Differs from the fixture's context only in the flag, which makes the client present a
   // certificate.
   std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> withCertificate{tls::MakeClientContext(true),
                                                                     SSL_CTX_free};
   tls::Client with(withCertificate.get(), port);
   ASSERT_TRUE(with.Connect());
   const std::string message = CFrameReader().EncodeHeader(4) + "cert";
   ASSERT_TRUE(with.Write(message));
   EXPECT_EQ(with.Read(message.size()), message);
}

// Raw bytes: "boom" throws inside the data hook; anything else is answered
// later by a thread of the service's own through a held connection.
class CHandOff : public TService<Counted>
{
public:
   // The worker sleeps until there is work or a stop, and holds the mutex except while it answers.
   CHandOff()
       : m_worker(
             [this]
             {
                std::unique_lock lock(m_mutex);
                for (;;)
                {
                   m_changed.wait(lock, [&] { return m_stop || !m_work.empty(); });
                   // An empty list here can only mean a stop. Work still queued when the stop
                   // comes is answered first, since the thread leaves only once the list is empty.
                   if (m_work.empty())
                   {
                      return;
                   }
                   // Takes the newest entry first, so answers may leave in another order than the
                   // data came.
                   Work work = std::move(m_work.back());
                   m_work.pop_back();
                   // Released during the write, so that hooks on the engines' threads can queue
                   // more work meanwhile.
                   lock.unlock();
                   work.connection.Write("later: " + work.text);
                   // Takes off the amount that `OnData` added for this text, for example 5 for
                   // "hello", so that the count balances.
                   work.connection.RemovePendingBytes(static_cast<std::uint32_t>(work.text.size()));
                   // Done before the mutex is taken again; `work` itself goes out of scope only at
                   // the end of the turn, with the mutex held.
                   work.connection.Reset();
                   lock.lock();
                }
             })
   {
   }

   // The flag is set under the mutex, so the worker cannot miss it between testing its condition
   // and going to sleep. The join must come before the members go, as the worker uses them and
   // destroying a joinable thread ends the process.
   ~CHandOff() override
   {
      {
         std::lock_guard lock(m_mutex);
         m_stop = true;
      }
      m_changed.notify_all();
      m_worker.join();
   }

   void OnData(const Connection& connection, const CBytes& bytes) override
   {
      if (bytes.View() == "boom")
      {
         throw std::runtime_error("boom");
      }
      // Counted before the work is queued; the other way round, the worker could take the bytes
      // off before they were added.
      connection.AddPendingBytes(static_cast<std::uint32_t>(bytes.Size()));
      {
         std::lock_guard lock(m_mutex);
         // The worker runs after this hook may have returned, so it gets a held connection and its
         // own copy of the bytes, not the view.
         m_work.push_back(Work{connection.Hold(), std::string(bytes.View())});
      }
      m_changed.notify_all();
   }

private:
   struct Work
   {
      CHeldConnection connection;
      std::string text;
   };

   std::mutex m_mutex;
   std::condition_variable m_changed;
   std::vector<Work> m_work;
   bool m_stop = false;
   // Declared last because members are built in this order: the thread starts at once and needs
   // the mutex, the condition, the list and the flag ready.
   std::thread m_worker;
};

TEST_F(ServiceHostTest, AHookThatThrowsResetsItsConnectionAndAHeldOneWritesFromAnotherThread)
{
   CHandOff service;
   CServiceHost host(service, TestSettings(2));
   const std::uint16_t port = host.Start();

   auto failing = Connect(port);
   ASSERT_TRUE(failing->Write("boom"));
   // No byte arrives, since the hook threw before it queued an answer.
   EXPECT_EQ(failing->Read(1), "");

   auto client = Connect(port);
   ASSERT_TRUE(client->Write("hello"));
   // "later: " is 7 characters and "hello" 5, hence 12. This second connection is served although
   // the first one's hook threw.
   EXPECT_EQ(client->Read(12), "later: hello");
   EXPECT_GE(host.Errors(), 1u); // the reset one, traced
   failing.reset();
   client.reset();
   EXPECT_TRUE(host.Shutdown());
   // The failed connection counts as well: its state is made and destroyed like the other's.
   EXPECT_EQ(g_made.load(), 2);
   EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_F(ServiceHostTest, RunServesUntilAShutdownIsRequestedAndThenReturnsZero)
{
   CFramedEcho service;
   CServiceHost host(service, TestSettings(1));
   const std::uint16_t port = host.Start();
   // `Run` blocks the test's thread, so a second thread plays the client and then ends the run.
   std::thread stopper(
       [&]
       {
          auto client = Connect(port);
          const std::string message = CFrameReader().EncodeHeader(3) + "run";
          // Expectations rather than assertions: a failed assertion would return from the lambda
          // before the shutdown is requested, leaving `Run` waiting.
          EXPECT_TRUE(client->Write(message));
          EXPECT_EQ(client->Read(message.size()), message);
          host.RequestShutdown();
       });
   EXPECT_EQ(host.Run(), 0);
   stopper.join();
   EXPECT_EQ(g_destroyed.load(), 1);
}

} // namespace
} // namespace Velmora::Service
