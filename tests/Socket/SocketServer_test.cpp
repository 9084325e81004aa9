#include <Socket/SocketServer.h>

#include <Platform/Text/Utf8.h>
#include <tests/Socket/support/EchoTestSupport.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

using Fixture::BoundPort;
using Fixture::ConnectError;
using Fixture::ConnectTo;
using Fixture::LoopbackAddress;
using Fixture::PeerOutcome;
using Fixture::RecordingEchoServer;
using Fixture::RoundTrip;
using Fixture::RunningEngine;

// Servers are shut down, their connections released and the I/O pool
// stopped before any server is destroyed, as the server program does it.
class SocketServerTest : public ::testing::Test
{
protected:
   template <typename Server = RecordingEchoServer>
   RecordingEchoServer* MakeServer(std::uint16_t port = 0)
   {
      servers.push_back(std::make_unique<Server>(LoopbackAddress(), port, engine.pool,
                                                 engine.parts.sockets, engine.parts.buffers));
      return servers.back().get();
   }

   // Starts `server` with a hook that keeps nothing; its first connection
   // closes and its socket is released.
   static void ExpectAnUnservedConnectionClosed(RecordingEchoServer& server)
   {
      server.serveConnections = false;
      server.Start();
      server.StartAcceptingConnections();
      auto client = ConnectTo(server.GetListeningPort());
      EXPECT_EQ(PeerOutcome(*client), "eof");
      EXPECT_TRUE(server.WaitForReleased(1, 10000));
   }

   void TearDown() override
   {
      for (auto& server : servers)
      {
         server->WaitForShutdownToComplete();
         EXPECT_TRUE(server->WaitForAllReleased(10000));
      }
      engine.pool.Stop();
      EXPECT_EQ(engine.parts.buffers.DebugString(), L"");
      EXPECT_EQ(engine.parts.sockets.DebugString(), L"");
      servers.clear();
   }

   RunningEngine engine;
   std::vector<std::unique_ptr<RecordingEchoServer>> servers;
};

TEST_F(SocketServerTest, StopWhileBlockedInAcceptReportsNothingAndRestartAcceptsAgain)
{
   auto* server = MakeServer();
   server->Start();
   server->StartAcceptingConnections();
   const std::uint16_t firstPort = server->GetListeningPort();

   auto first = ConnectTo(firstPort);
   ASSERT_TRUE(server->established.WaitFor(1));
   EXPECT_EQ(RoundTrip(*first, "before"), "before");
   EXPECT_EQ(server->lastAddressLength.load(), 16u);
   EXPECT_EQ(server->lastPeerPort.load(), BoundPort(first->GetSocket()));

   // The accept thread is back in its accept, waiting for the next one.
   server->StopAcceptingConnections();
   EXPECT_EQ(server->stopHooks.load(), 1);
   EXPECT_EQ(ConnectError(firstPort), Platform::kWSAECONNREFUSED);
   EXPECT_EQ(RoundTrip(*first, "paused"), "paused") << "established connections go on";

   server->StartAcceptingConnections();
   EXPECT_EQ(server->startHooks.load(), 2);
   auto second = ConnectTo(server->GetListeningPort());
   ASSERT_TRUE(server->established.WaitFor(2));
   EXPECT_EQ(RoundTrip(*second, "after"), "after");

   server->WaitForShutdownToComplete();
   const std::vector<std::wstring> errors = server->ErrorTexts();
   EXPECT_TRUE(errors.empty()) << Platform::NarrowToUtf8(errors.empty() ? L"" : errors.front());
}

// Whether a socket with SO_REUSEADDR (as another user's server would make
// it) can bind the loopback address, or the wildcard address, on `port`.
std::vector<std::uint32_t> BindErrors(std::uint16_t port)
{
   std::vector<std::uint32_t> errors;
   for (const std::uint32_t address : {LoopbackAddress(), std::uint32_t{0}})
   {
      CSocket other(Platform::CreateStreamSocket());
      Platform::SetReuseAddress(other.GetSocket());
      InternetAddress local(address, 0);
      local.port = Platform::HostToNetworkShort(port);
      errors.push_back(Platform::Bind(other.GetSocket(), &local, local.GetLength()));
   }
   return errors;
}

TEST_F(SocketServerTest, APausedServerKeepsItsPortWhileRefusingConnects)
{
   for (const bool reusePort : {false, true})
   {
      SCOPED_TRACE(reusePort ? "with SO_REUSEPORT" : "without SO_REUSEPORT");
      auto* server = MakeServer();
      server->SetReusePort(reusePort);
      server->Start();
      server->StartAcceptingConnections();
      const std::uint16_t port = server->GetListeningPort();
      auto first = ConnectTo(port);
      ASSERT_TRUE(server->established.WaitFor(1));
      EXPECT_EQ(RoundTrip(*first, "before"), "before");

      for (int pause = 0; pause < 2; ++pause)
      {
         server->StopAcceptingConnections();
         EXPECT_EQ(ConnectError(port), Platform::kWSAECONNREFUSED);
         const std::vector<std::uint32_t> inUse{Platform::kWSAEADDRINUSE, Platform::kWSAEADDRINUSE};
         EXPECT_EQ(BindErrors(port), inUse) << "nobody else may take the port";
         EXPECT_EQ(RoundTrip(*first, "paused"), "paused") << "established connections go on";

         server->StartAcceptingConnections();
         EXPECT_EQ(server->GetListeningPort(), port);
         auto next = ConnectTo(port);
         ASSERT_TRUE(server->established.WaitFor(2 + pause));
         EXPECT_EQ(RoundTrip(*next, "after"), "after");
      }
      EXPECT_EQ(RoundTrip(*first, "still"), "still");

      server->WaitForShutdownToComplete();
      const std::vector<std::wstring> errors = server->ErrorTexts();
      EXPECT_TRUE(errors.empty()) << Platform::NarrowToUtf8(errors.empty() ? L"" : errors.front());
   }
}

TEST_F(SocketServerTest, StartAndStopRefuseTheWrongState)
{
   auto* server = MakeServer();
   struct Case
   {
      void (CSocketServer::*operation)();
      std::wstring where;
      std::wstring message;
   };
   const Case stop = {&CSocketServer::StopAcceptingConnections,
                      L"CSocketServer::StopAcceptingConnections()", L"Not listening"};
   const Case start = {&CSocketServer::StartAcceptingConnections,
                       L"CSocketServer::StartAcceptingConnections()", L"Already listening"};
   auto expectRefused = [&](const Case& c)
   {
      try
      {
         ((*server).*c.operation)();
         ADD_FAILURE() << "no exception";
      }
      catch (const Win32::CException& e)
      {
         EXPECT_EQ(e.Where(), c.where);
         EXPECT_EQ(e.Message(), c.message);
      }
   };

   expectRefused(stop);
   server->StartAcceptingConnections(); // before Start: the thread finds the event set
   expectRefused(start);
   server->Start();
   auto client = ConnectTo(server->GetListeningPort());
   ASSERT_TRUE(server->established.WaitFor(1));
   server->StopAcceptingConnections();
   expectRefused(stop);
   EXPECT_EQ(server->startHooks.load(), 1);
   EXPECT_EQ(server->stopHooks.load(), 1);
}

TEST_F(SocketServerTest, APortInUseThrowsTheBindFailureAndALaterStartSucceeds)
{
   auto blocker = std::make_unique<CSocket>(Platform::CreateStreamSocket());
   blocker->Bind(InternetAddress(LoopbackAddress(), 0));
   blocker->Listen(1);
   const std::uint16_t port = BoundPort(blocker->GetSocket());

   auto* server = MakeServer(port);
   server->Start();
   try
   {
      server->StartAcceptingConnections();
      FAIL() << "bound a port in use";
   }
   catch (const CSocket::Exception& e)
   {
      EXPECT_EQ(e.Where(), L"CSocket::Bind()");
      EXPECT_EQ(e.GetError(), Platform::kWSAEADDRINUSE);
   }
   EXPECT_EQ(server->startHooks.load(), 1);
   EXPECT_THROW(server->StopAcceptingConnections(), Win32::CException) << "still not listening";

   blocker.reset();
   server->StartAcceptingConnections();
   auto client = ConnectTo(port);
   ASSERT_TRUE(server->established.WaitFor(1));
   EXPECT_EQ(RoundTrip(*client, "ok"), "ok");
}

TEST_F(SocketServerTest, ServersThatAskForReusePortShareThePortAndEachGetsConnections)
{
   auto* first = MakeServer(0);
   first->SetReusePort(true);
   first->Start();
   first->StartAcceptingConnections();
   const std::uint16_t port = first->GetListeningPort();
   auto* second = MakeServer(port);
   second->SetReusePort(true);
   second->Start();
   second->StartAcceptingConnections();

   // One that does not ask is refused the port, as without the option.
   auto* outsider = MakeServer(port);
   outsider->Start();
   EXPECT_THROW(outsider->StartAcceptingConnections(), CSocket::Exception);

   // The kernel spreads connections by their address hash: new source ports
   // reach both listeners well within this many.
   std::vector<std::unique_ptr<CSocket>> clients;
   for (int i = 0; i < 64 && (first->established.Value() == 0 || second->established.Value() == 0);
        ++i)
   {
      clients.push_back(ConnectTo(port));
      EXPECT_EQ(RoundTrip(*clients.back(), "shared"), "shared");
   }
   EXPECT_GT(first->established.Value(), 0);
   EXPECT_GT(second->established.Value(), 0);
}

TEST_F(SocketServerTest, ServersSharingAPortPauseAndResumeInTurnWhileTheOtherServes)
{
   auto* first = MakeServer(0);
   first->SetReusePort(true);
   first->Start();
   first->StartAcceptingConnections();
   const std::uint16_t port = first->GetListeningPort();
   auto* second = MakeServer(port);
   second->SetReusePort(true);
   second->Start();
   second->StartAcceptingConnections();

   // While one is paused, the other takes every connection; resumed, it
   // shares the port again, so the other may pause in its turn.
   int served = 0;
   for (auto [paused, serving] : {std::pair{first, second}, std::pair{second, first}})
   {
      paused->StopAcceptingConnections();
      const int before = serving->established.Value();
      for (int i = 0; i < 8; ++i)
      {
         auto client = ConnectTo(port);
         EXPECT_EQ(RoundTrip(*client, "other"), "other");
      }
      // The count of the hook may come just after the echo.
      EXPECT_TRUE(serving->established.WaitFor(before + 8));
      served += 8;
      paused->StartAcceptingConnections();
   }
   EXPECT_EQ(first->established.Value() + second->established.Value(), served);
   for (auto* server : {first, second})
   {
      const std::vector<std::wstring> errors = server->ErrorTexts();
      EXPECT_TRUE(errors.empty()) << Platform::NarrowToUtf8(errors.empty() ? L"" : errors.front());
   }
}

TEST_F(SocketServerTest, AcceptedConnectionsAreDealtOutInTurnToServersOnTheirOwnEngines)
{
   // The other server has its own I/O pool and allocators, and never listens.
   RunningEngine otherEngine(1);
   RecordingEchoServer other(LoopbackAddress(), 0, otherEngine.pool, otherEngine.parts.sockets,
                             otherEngine.parts.buffers);
   other.Start();
   auto* listener = MakeServer();
   listener->ShareAcceptedConnections({&other});
   listener->Start();
   listener->StartAcceptingConnections();
   EXPECT_THROW(listener->ShareAcceptedConnections({}), Win32::CException) << "already listening";

   std::vector<std::unique_ptr<CSocket>> clients;
   for (int i = 0; i < 6; ++i)
   {
      clients.push_back(ConnectTo(listener->GetListeningPort()));
      EXPECT_EQ(RoundTrip(*clients.back(), "turn " + std::to_string(i)),
                "turn " + std::to_string(i));
   }
   // Counted by the hooks after they start the first read, so an echo can come back first.
   EXPECT_TRUE(listener->established.WaitFor(3));
   EXPECT_TRUE(other.established.WaitFor(3));
   EXPECT_EQ(listener->established.Value(), 3);
   EXPECT_EQ(other.established.Value(), 3);
   EXPECT_EQ(otherEngine.parts.sockets.DebugString().empty(), false) << "its sockets are its own";

   // One that is shutting down resets the connections that fall to it; the
   // listener's turn still serves.
   other.WaitForShutdownToComplete();
   EXPECT_TRUE(other.WaitForAllReleased(10000));
   auto served = ConnectTo(listener->GetListeningPort());
   EXPECT_EQ(RoundTrip(*served, "still here"), "still here");
   auto refused = ConnectTo(listener->GetListeningPort());
   EXPECT_EQ(PeerOutcome(*refused), "error " + std::to_string(Platform::kWSAECONNRESET));
   EXPECT_EQ(other.established.Value(), 3);

   listener->WaitForShutdownToComplete();
   otherEngine.pool.Stop();
   EXPECT_EQ(otherEngine.parts.sockets.DebugString(), L"");
   EXPECT_EQ(otherEngine.parts.buffers.DebugString(), L"");
}

TEST_F(SocketServerTest, AcceptingRestartsWhileAnEarlierConnectionOfThePortIsInTimeWait)
{
   // An earlier listener on the port, made as the server makes its listeners, whose accepted
   // connection the server side closed first: that connection stays in TIME_WAIT on the port
   // after the listener is gone (a pause followed by a resume).
   // Both sides close gracefully, the server side first; the client is kept open (and
   // quiet) until the end, since a reset from it would end the TIME_WAIT early.
   std::uint16_t port = 0;
   std::unique_ptr<CSocket> first;
   {
      CSocket earlier(Platform::CreateStreamSocket());
      ASSERT_EQ(Platform::SetReuseAddress(earlier.GetSocket()), 0U);
      earlier.Bind(InternetAddress(LoopbackAddress(), 0));
      earlier.Listen(1);
      port = BoundPort(earlier.GetSocket());
      first = ConnectTo(port);
      const Platform::SocketHandle accepted =
          Platform::Accept(earlier.GetSocket(), nullptr, nullptr);
      ASSERT_NE(accepted, Platform::kInvalidSocket);
      Platform::ShutdownSocket(accepted, Platform::kShutdownSend);
      EXPECT_EQ(PeerOutcome(*first), "eof");
      Platform::ShutdownSocket(first->GetSocket(), Platform::kShutdownSend);
      char byte = 0;
      EXPECT_EQ(Platform::Receive(accepted, &byte, 1), 0) << "the client's end of stream";
      Platform::CloseSocket(accepted);
   }

   auto* server = MakeServer(port);
   server->Start();
   server->StartAcceptingConnections();
   auto client = ConnectTo(port);
   ASSERT_TRUE(server->established.WaitFor(1));
   EXPECT_EQ(RoundTrip(*client, "again"), "again");
}

TEST_F(SocketServerTest, ShutdownResetsTheConnectionsOfEveryServerOfTheAllocator)
{
   auto* first = MakeServer();
   auto* second = MakeServer();
   for (auto* server : {first, second})
   {
      server->Start();
      server->StartAcceptingConnections();
   }
   auto a = ConnectTo(first->GetListeningPort());
   auto b = ConnectTo(second->GetListeningPort());
   ASSERT_TRUE(first->established.WaitFor(1));
   ASSERT_TRUE(second->established.WaitFor(1));
   EXPECT_EQ(RoundTrip(*a, "a"), "a");
   EXPECT_EQ(RoundTrip(*b, "b"), "b");

   first->InitiateShutdown();
   EXPECT_EQ(first->stopHooks.load(), 1);
   EXPECT_EQ(first->shutdownHooks.load(), 1);
   EXPECT_EQ(PeerOutcome(*a), "error 10054");
   EXPECT_EQ(PeerOutcome(*b), "error 10054") << "the allocator is shared";

   first->WaitForShutdownToComplete();
   EXPECT_EQ(first->shutdownComplete.Value(), 1) << "complete before the wait returns";
   EXPECT_EQ(ConnectError(first->GetListeningPort()), Platform::kWSAECONNREFUSED);

   // The second server still accepts until it is shut down itself.
   auto c = ConnectTo(second->GetListeningPort());
   EXPECT_EQ(RoundTrip(*c, "c"), "c");
   second->WaitForShutdownToComplete();
   EXPECT_EQ(second->shutdownComplete.Value(), 1);
}

TEST_F(SocketServerTest, ShutdownOfAPausedServerClosesItsConnectionsWithoutStoppingAgain)
{
   auto* server = MakeServer();
   server->Start();
   server->StartAcceptingConnections();
   auto client = ConnectTo(server->GetListeningPort());
   ASSERT_TRUE(server->established.WaitFor(1));
   server->StopAcceptingConnections();

   server->WaitForShutdownToComplete();
   EXPECT_EQ(server->stopHooks.load(), 1);
   EXPECT_EQ(server->shutdownComplete.Value(), 1);
   EXPECT_EQ(PeerOutcome(*client), "error 10054");
}

TEST_F(SocketServerTest, AConnectionNobodyHoldsIsClosedWhenTheHookReturns)
{
   ExpectAnUnservedConnectionClosed(*MakeServer());
}

// The hook fails while the accept thread holds the only references: they
// still go back, so the connection closes and its socket and address buffer
// return to their pools (checked in TearDown); the failure is reported and
// what the listener accepts after it is reset.
TEST_F(SocketServerTest, AConnectionWhoseHookThrowsIsClosedAndItsReferencesGoBack)
{
   struct FailingHookServer : RecordingEchoServer
   {
      using RecordingEchoServer::RecordingEchoServer;
      void OnConnectionEstablished(CAsyncSocket* socket, CBuffer* address) override
      {
         RecordingEchoServer::OnConnectionEstablished(socket, address);
         throw Win32::CException(L"FailingHookServer", L"announcement failed");
      }
   };
   auto* server = MakeServer<FailingHookServer>();
   ExpectAnUnservedConnectionClosed(*server);
   auto later = ConnectTo(server->GetListeningPort());
   EXPECT_EQ(PeerOutcome(*later), "error 10054");

   server->WaitForShutdownToComplete();
   const std::vector<std::wstring> errors = server->ErrorTexts();
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors.front(),
             L"CSocketServer::Run() - Exception: FailingHookServer - announcement failed");
}

TEST_F(SocketServerTest, ShutdownOfAServerThatNeverStartedReturns)
{
   auto* server = MakeServer();
   server->WaitForShutdownToComplete();
   EXPECT_EQ(server->shutdownComplete.Value(), 0);
   EXPECT_EQ(server->shutdownHooks.load(), 1);
}

TEST(SocketServerLifetime, DestroyingARunningServerStopsItsAcceptThread)
{
   RunningEngine engine;
   auto server = std::make_unique<CSocketServer>(
       LoopbackAddress(), 0, engine.pool, engine.parts.sockets, engine.parts.buffers, false, 5);
   server->Start();
   server->StartAcceptingConnections();
   server.reset(); // must not hang or leave a thread behind
   EXPECT_EQ(engine.parts.buffers.DebugString(), L"") << "the accept buffer was given back";
}

} // namespace
} // namespace Velmora::Socket
