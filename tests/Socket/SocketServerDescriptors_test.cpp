// The accept thread with the process's real open-file limit reached: every
// failed accept is reported, the thread backs off instead of spinning, the
// control operations still end a pause at once, and a connection that waited
// through the exhaustion is accepted as soon as descriptors are free again.

#include <Socket/SocketServer.h>

#include <tests/Socket/support/EchoTestSupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

using Fixture::ConnectTo;
using Fixture::Counter;
using Fixture::LoopbackAddress;
using Fixture::RecordingEchoServer;
using Fixture::RoundTrip;
using Fixture::RunningEngine;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keeps the number of descriptors to fill small; the process needs far fewer.
constexpr rlim_t kLoweredLimit = 512;

// Lowers the soft open-file limit and takes every descriptor still free under
// it, so that the next descriptor anyone asks for fails with EMFILE. Free()
// (or destruction) gives them all back and restores the limit, so that the
// other tests of this program run with the descriptors they had.
class DescriptorExhaustion
{
public:
   DescriptorExhaustion()
   {
      if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
      {
         return;
      }
      m_source = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (m_source < 0)
      {
         return;
      }
      rlimit lowered = m_saved;
      lowered.rlim_cur = std::min(m_saved.rlim_cur, kLoweredLimit);
      if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
      {
         return;
      }
      m_lowered = true;
      m_taken.reserve(kLoweredLimit);
      for (;;)
      {
         const int fd = fcntl(m_source, F_DUPFD_CLOEXEC, 0);
         if (fd < 0)
         {
            m_exhausted = errno == EMFILE;
            break;
         }
         m_taken.push_back(fd);
      }
   }

   ~DescriptorExhaustion() { Free(); }

   DescriptorExhaustion(const DescriptorExhaustion&) = delete;
   DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

   // True if the last descriptor asked for failed with EMFILE.
   bool Exhausted() const { return m_exhausted; }

   void Free()
   {
      for (const int fd : m_taken)
      {
         close(fd);
      }
      m_taken.clear();
      if (m_source >= 0)
      {
         close(m_source);
         m_source = -1;
      }
      if (m_lowered)
      {
         setrlimit(RLIMIT_NOFILE, &m_saved);
         m_lowered = false;
      }
      m_exhausted = false;
   }

private:
   rlimit m_saved{};
   int m_source = -1;
   bool m_lowered = false;
   bool m_exhausted = false;
   std::vector<int> m_taken;
};

// The recording echo server whose error reports a test can wait for.
class ReportingServer : public RecordingEchoServer
{
public:
   using RecordingEchoServer::RecordingEchoServer;

   Counter reports;

protected:
   using RecordingEchoServer::OnError;
   void OnError(const std::wstring& message) override
   {
      RecordingEchoServer::OnError(message);
      reports.Add();
   }
};

std::wstring EmfileReport()
{
   return L"CSocketServer::Run() - WSAAccept:" + Win32::GetLastErrorMessage(Platform::kWSAEMFILE);
}

// Servers are shut down, their connections released and the I/O pool
// stopped before a server is destroyed, as the server program does it.
class SocketServerDescriptorsTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limitBefore), 0);
      server = std::make_unique<ReportingServer>(LoopbackAddress(), 0, engine.pool,
                                                 engine.parts.sockets, engine.parts.buffers);
      server->Start();
      server->StartAcceptingConnections();
      // Everything the engine creates lazily for a connection exists before
      // the descriptors run out. The connection stays open: its close would
      // free a descriptor at a moment no test chooses.
      warmUp = ConnectTo(server->GetListeningPort());
      ASSERT_TRUE(server->established.WaitFor(1));
      ASSERT_EQ(RoundTrip(*warmUp, "warm"), "warm");
   }

   void TearDown() override
   {
      exhaustion.reset();
      warmUp.reset();
      rlimit limitAfter{};
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limitAfter), 0);
      EXPECT_EQ(limitAfter.rlim_cur, limitBefore.rlim_cur)
          << "the open-file limit was not restored";
      server->WaitForShutdownToComplete();
      EXPECT_TRUE(server->WaitForAllReleased(10000));
      engine.pool.Stop();
      EXPECT_EQ(engine.parts.buffers.DebugString(), L"");
      EXPECT_EQ(engine.parts.sockets.DebugString(), L"");
      server.reset();
   }

   // Takes every free descriptor, then connects `client` (connecting needs
   // no new descriptor) and waits for the first failed accept to be reported;
   // `firstReport` is then its number. An accept already waiting holds the
   // descriptor it will return, so it may take this client; every accept
   // after it fails at once.
   void ExhaustWithPendingClient(CSocket& client)
   {
      firstReport = server->reports.Value() + 1;
      exhaustion = std::make_unique<DescriptorExhaustion>();
      ASSERT_TRUE(exhaustion->Exhausted()) << "the descriptors could not be filled";
      client.Connect(InternetAddress(LoopbackAddress(), server->GetListeningPort()));
      ASSERT_TRUE(server->reports.WaitFor(firstReport)) << "no accept failure was reported";
   }

   // Every error reported so far is the accept's EMFILE, or the notice that
   // a pause could not keep the port: a client still waiting in the accept
   // queue (no descriptor to accept it with) holds the port without sharing
   // it, so the socket that would keep it cannot bind, and the port is free
   // while paused, as the server then says.
   void ExpectOnlyEmfileReports() const
   {
      const std::wstring notKept =
          L"CSocketServer::StopAcceptingConnections() - the port is not kept while paused - ";
      for (const std::wstring& text : server->ErrorTexts())
      {
         if (text.rfind(notKept, 0) != 0)
         {
            EXPECT_EQ(text, EmfileReport());
         }
      }
   }

   rlimit limitBefore{};
   int firstReport = 0;
   RunningEngine engine;
   std::unique_ptr<ReportingServer> server;
   std::unique_ptr<CSocket> warmUp;
   std::unique_ptr<DescriptorExhaustion> exhaustion;
};

TEST_F(SocketServerDescriptorsTest, FailuresAreReportedWithoutSpinningAndAcceptingResumes)
{
   // Created while descriptors are free; the first of them may be taken by
   // an accept that was already waiting when the descriptors ran out.
   CSocket first(Platform::CreateStreamSocket());
   CSocket second(Platform::CreateStreamSocket());
   const int established = server->established.Value();

   ASSERT_NO_FATAL_FAILURE(ExhaustWithPendingClient(first));
   second.Connect(InternetAddress(LoopbackAddress(), server->GetListeningPort()));

   // A loop that retries at once reports thousands of failures in this
   // window; one that backs off, a handful.
   const int before = server->reports.Value();
   EXPECT_FALSE(server->reports.WaitFor(before + 30, milliseconds(500)))
       << server->reports.Value() - before << " reports in 500 ms";
   EXPECT_GE(server->ErrorTexts().size(), 1u);
   ExpectOnlyEmfileReports();

   // Both connections waited in the backlog (or one was taken before the
   // exhaustion); with descriptors free again both are served.
   exhaustion->Free();
   ASSERT_TRUE(server->established.WaitFor(established + 2, std::chrono::seconds(10)));
   EXPECT_EQ(RoundTrip(first, "first"), "first");
   EXPECT_EQ(RoundTrip(second, "second"), "second");
   ExpectOnlyEmfileReports();
}

TEST_F(SocketServerDescriptorsTest, StopRestartAndShutdownEndAPauseAtOnce)
{
   CSocket client(Platform::CreateStreamSocket());
   ASSERT_NO_FATAL_FAILURE(ExhaustWithPendingClient(client));

   // By the seventh report the pauses have grown to their cap of about a
   // second; each step below is taken just after a report, at the start of
   // such a pause, and must not sit it out.
   constexpr int kReportsToTheCap = 7;
   const milliseconds kPrompt(500);
   ASSERT_TRUE(
       server->reports.WaitFor(firstReport + kReportsToTheCap - 1, std::chrono::seconds(10)));

   // Stopping frees the listening socket's descriptor and restarting takes
   // it again, so the new listener's accept fails at once, and is reported.
   const int reported = server->reports.Value();
   server->StopAcceptingConnections();
   server->StartAcceptingConnections();
   EXPECT_TRUE(server->reports.WaitFor(reported + 1, kPrompt))
       << "the accept after a restart waited for the pause to end";
   ExpectOnlyEmfileReports();

   // The restarted listener's pauses start short and grow to the cap again.
   ASSERT_TRUE(server->reports.WaitFor(reported + kReportsToTheCap, std::chrono::seconds(10)));
   const auto shutdown = Clock::now();
   server->WaitForShutdownToComplete();
   EXPECT_LT(Clock::now() - shutdown, kPrompt) << "shutdown waited for the pause to end";
   EXPECT_EQ(server->shutdownComplete.Value(), 1);
}

} // namespace
} // namespace Velmora::Socket
