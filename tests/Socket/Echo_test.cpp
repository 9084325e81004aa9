// The plain TCP echo fixture end to end: under load, with misbehaving peers,
// and through a clean shutdown that must leave no buffer and no socket in use.

#include <tools/tcp-echo/TcpEchoServer.h>

#include <tests/Socket/support/EchoTestSupport.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Socket
{
namespace
{

using Fixture::ConnectTo;
using Fixture::LoopbackAddress;
using Fixture::PeerOutcome;
using Fixture::ReadExactly;
using Fixture::RecordingEchoServer;
using Fixture::RoundTrip;
using Fixture::RunningEngine;
using Fixture::WriteAll;

std::string Pattern(std::size_t size, unsigned seed)
{
   std::string data(size, '\0');
   std::minstd_rand random(seed);
   for (char& c : data)
   {
      c = static_cast<char>(random());
   }
   return data;
}

// One echo server on a running engine; the teardown shuts it down, waits for
// every connection to be given back, stops the pool and checks for leaks.
class EchoTest : public ::testing::TestWithParam<bool>
{
protected:
   EchoTest()
       : server(std::make_unique<RecordingEchoServer>(LoopbackAddress(), 0, engine.pool,
                                                      engine.parts.sockets, engine.parts.buffers,
                                                      GetParam()))
   {
      server->Start();
      server->StartAcceptingConnections();
   }

   // The clean shutdown of the fixture, as the tool does it, after every
   // test: nothing may be left in use.
   void TearDown() override
   {
      server->WaitForShutdownToComplete();
      ASSERT_TRUE(server->WaitForAllReleased(20000))
          << server->Released() << " of " << server->Established() << " released";
      engine.pool.Stop();
      EXPECT_EQ(engine.parts.buffers.DebugString(), L"");
      EXPECT_EQ(engine.parts.sockets.DebugString(), L"");
   }

   RunningEngine engine{8};
   std::unique_ptr<RecordingEchoServer> server;
};

TEST_P(EchoTest, EchoesUnderLoadAndShutsDownWithNothingInUse)
{
   constexpr int kClients = 8;
   constexpr int kRounds = 100;
   std::atomic<int> mismatches{0};
   std::vector<std::thread> clients;
   for (int c = 0; c < kClients; ++c)
   {
      clients.emplace_back(
          [&, c]
          {
             auto socket = ConnectTo(server->GetListeningPort());
             std::minstd_rand random(c);
             for (int round = 0; round < kRounds; ++round)
             {
                const std::string data = Pattern(1 + random() % 5000, c * 1000 + round);
                if (RoundTrip(*socket, data) != data)
                {
                   ++mismatches;
                }
             }
             // Half of them leave gracefully, half stay until the shutdown.
             if (c % 2 == 0)
             {
                socket->Shutdown(Platform::kShutdownSend);
                EXPECT_EQ(PeerOutcome(*socket), "eof");
             }
          });
   }
   for (auto& thread : clients)
   {
      thread.join();
   }
   EXPECT_EQ(mismatches.load(), 0);
   EXPECT_EQ(server->Errors(), 0u);
}

TEST_P(EchoTest, APeerThatClosesHalfWayGetsItsEchoThenTheClose)
{
   auto socket = ConnectTo(server->GetListeningPort());
   const std::string data = Pattern(3000, 7);
   WriteAll(*socket, data);
   socket->Shutdown(Platform::kShutdownSend);
   EXPECT_EQ(ReadExactly(*socket, data.size()), data);
   EXPECT_EQ(PeerOutcome(*socket), "eof");
}

// The burst holds both ends of a thousand connections in this process.
bool EnoughDescriptorsForTheBurst()
{
   constexpr rlim_t kNeeded = 2400;
   rlimit limit{};
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
   {
      return false;
   }
   if (limit.rlim_cur >= kNeeded)
   {
      return true;
   }
   if (limit.rlim_max < kNeeded)
   {
      return false;
   }
   limit.rlim_cur = kNeeded;
   return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_P(EchoTest, MisbehavingPeersLeaveTheOthersServedAndLeakNothing)
{
   if (!EnoughDescriptorsForTheBurst())
   {
      GTEST_SKIP() << "the descriptor limit is below 2400";
   }
   auto steady = ConnectTo(server->GetListeningPort());
   EXPECT_EQ(RoundTrip(*steady, "steady"), "steady");

   std::atomic<bool> stop{false};
   std::atomic<int> steadyRounds{0};
   std::atomic<int> steadyFailures{0};
   std::thread steadyClient(
       [&]
       {
          int round = 0;
          while (!stop)
          {
             const std::string data = Pattern(100 + round % 900, round);
             if (RoundTrip(*steady, data) != data)
             {
                ++steadyFailures;
             }
             ++steadyRounds;
             ++round;
          }
       });

   // A peer that resets in the middle of a message.
   for (int i = 0; i < 20; ++i)
   {
      auto socket = ConnectTo(server->GetListeningPort());
      WriteAll(*socket, Pattern(2000, i));
      socket->AbortiveClose();
   }
   // A peer that connects and sends nothing.
   for (int i = 0; i < 20; ++i)
   {
      auto socket = ConnectTo(server->GetListeningPort());
      socket->Close();
   }
   // A peer that sends half a message and closes its side without reading.
   for (int i = 0; i < 20; ++i)
   {
      auto socket = ConnectTo(server->GetListeningPort());
      WriteAll(*socket, Pattern(500, i));
      socket->Shutdown(Platform::kShutdownSend);
   }
   // A burst: a thousand connections opened, then all dropped at once.
   {
      std::vector<std::unique_ptr<CSocket>> burst;
      for (int i = 0; i < 1000; ++i)
      {
         burst.push_back(ConnectTo(server->GetListeningPort()));
      }
      burst.clear();
   }

   const int roundsBefore = steadyRounds.load();
   EXPECT_EQ(RoundTrip(*ConnectTo(server->GetListeningPort()), "still here"), "still here");
   // The steady client goes on being served after the storm.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (steadyRounds.load() < roundsBefore + 20 && std::chrono::steady_clock::now() < deadline)
   {
      std::this_thread::yield();
   }
   EXPECT_GE(steadyRounds.load(), roundsBefore + 20);
   stop = true;
   steadyClient.join();
   EXPECT_EQ(steadyFailures.load(), 0);

   steady.reset();
   EXPECT_GE(server->Established(), 1062u);
   // A peer that is gone by the time its close is answered makes the
   // shutdown call fail; that is reported, and is the only report expected.
   for (const std::wstring& text : server->ErrorTexts())
   {
      EXPECT_EQ(text.rfind(L"CAsyncSocketConnectionManager::Server::Shutdown() - ", 0), 0u)
          << std::string(text.begin(), text.end());
   }
}

INSTANTIATE_TEST_SUITE_P(ReadModes, EchoTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row)
                         { return row.param ? "ZeroByteReads" : "DirectReads"; });

} // namespace
} // namespace Velmora::Socket
