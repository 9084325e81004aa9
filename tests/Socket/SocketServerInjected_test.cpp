// A failing accept, made to happen through the socket layer's fault-injection
// seam: reported while the server accepts, and the accept thread goes on.

#include <Socket/SocketServer.h>

#include <tests/Socket/support/EchoTestSupport.h>

#include <Platform/IO/FaultInjection.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

#if defined(VELMORA_FAULT_INJECTION)

namespace Fault = Platform::FaultInjection;

TEST(SocketServerInjected, AFailedAcceptIsReportedAndAcceptingGoesOn)
{
   Fixture::RunningEngine engine;
   auto server = std::make_unique<Fixture::RecordingEchoServer>(
       Fixture::LoopbackAddress(), 0, engine.pool, engine.parts.sockets, engine.parts.buffers);
   Fault::FailNext(Fault::Call::Accept, EMFILE);
   server->Start();
   server->StartAcceptingConnections();

   // The connection waits in the backlog through the failed accept and is
   // taken by the next one.
   auto client = Fixture::ConnectTo(server->GetListeningPort());
   ASSERT_TRUE(server->established.WaitFor(1));
   EXPECT_EQ(Fixture::RoundTrip(*client, "through"), "through");
   EXPECT_EQ(server->ErrorTexts(),
             std::vector<std::wstring>{L"CSocketServer::Run() - WSAAccept:" +
                                       Win32::GetLastErrorMessage(Platform::kWSAEMFILE)});

   client.reset();
   server->WaitForShutdownToComplete();
   EXPECT_TRUE(server->WaitForAllReleased(10000));
   engine.pool.Stop();
   EXPECT_EQ(engine.parts.buffers.DebugString(), L"");
   EXPECT_EQ(engine.parts.sockets.DebugString(), L"");
   Fault::Reset();
}

#else

TEST(SocketServerInjected, NeedsTheFaultInjectionSeam)
{
   GTEST_SKIP();
}

#endif

} // namespace
} // namespace Velmora::Socket
