// The listening server under a burst of connects: while the hook of one
// connection holds the accept thread, the listener goes on taking
// connections off the kernel's backlog (here of four), and each is then
// established in turn; at shutdown those still waiting are reset.

#include <Socket/SocketServer.h>

#include <tests/Socket/support/EchoTestSupport.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

using Fixture::Counter;
using Fixture::LoopbackAddress;
using Fixture::RunningEngine;

// A backlog of four keeps the kernel from answering with SYN cookies (it does
// when more handshakes are under way than the backlog), which would let a
// connect complete that the server then drops.
constexpr int kBacklog = 4;
constexpr int kBurst = 40;

// The first hook waits until the test lets it go; every hook counts.
class HoldingServer : public CSocketServer
{
public:
   HoldingServer(RunningEngine& engine)
       : CSocketServer(LoopbackAddress(), 0, engine.pool, engine.parts.sockets,
                       engine.parts.buffers, false, kBacklog)
   {
   }
   ~HoldingServer() override { WaitForShutdownToComplete(); }

   Win32::CManualResetEvent firstEntered{false};
   Win32::CManualResetEvent release{false};
   Counter established;

protected:
   void OnStartAcceptingConnections() override {}
   void OnConnectionEstablished(CAsyncSocket*, CBuffer*) override
   {
      if (m_first.exchange(false))
      {
         firstEntered.Set();
         release.Wait(30000);
      }
      // No reference kept: the connection is closed when the hook returns.
      established.Add();
   }

private:
   std::atomic<bool> m_first{true};
};

// Connects to 127.0.0.1:port one after the other, each given up to five
// seconds (a connect that meets a full backlog has its SYN dropped and is
// retried by the kernel after one second, then two more). The sockets of
// those that connected, in order; fewer than `count` if one did not.
std::vector<int> Connect(std::uint16_t port, int count)
{
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(port);
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   std::vector<int> sockets;
   for (int i = 0; i < count; ++i)
   {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      pollfd descriptor{fd, POLLOUT, 0};
      int error = -1;
      socklen_t length = sizeof error;
      if (::poll(&descriptor, 1, 5000) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      {
         ::close(fd);
         break;
      }
      sockets.push_back(fd);
   }
   return sockets;
}

// "eof", "reset", "data" or "nothing" (after a bounded wait).
std::string Outcome(int fd)
{
   pollfd descriptor{fd, POLLIN, 0};
   if (::poll(&descriptor, 1, 10000) <= 0)
   {
      return "nothing";
   }
   char byte = 0;
   const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
   return got == 0 ? "eof" : got < 0 ? "reset" : "data";
}

void CloseAll(const std::vector<int>& sockets)
{
   for (const int fd : sockets)
   {
      ::close(fd);
   }
}

class SocketServerBurstTest : public ::testing::Test
{
protected:
   void TearDown() override
   {
      server->release.Set();
      server->WaitForShutdownToComplete();
      server.reset();
      engine.pool.Stop();
      EXPECT_EQ(engine.parts.buffers.DebugString(), L"");
      EXPECT_EQ(engine.parts.sockets.DebugString(), L"");
   }

   // Starts the server and holds its accept thread in the first hook.
   void HoldTheAcceptThread()
   {
      server->Start();
      server->StartAcceptingConnections();
      first = Connect(server->GetListeningPort(), 1);
      ASSERT_TRUE(server->firstEntered.Wait(10000));
   }

   RunningEngine engine;
   std::unique_ptr<HoldingServer> server = std::make_unique<HoldingServer>(engine);
   std::vector<int> first;
};

TEST_F(SocketServerBurstTest, ABusyHookDoesNotStopTheListenerTakingConnections)
{
   HoldTheAcceptThread();
   // Far more than the backlog holds: only a listener that keeps accepting
   // while the hook runs lets every one of them in.
   const std::vector<int> burst = Connect(server->GetListeningPort(), kBurst);
   EXPECT_EQ(burst.size(), std::size_t{kBurst});
   EXPECT_EQ(server->established.Value(), 0);

   // Then each goes through the hook, in turn.
   server->release.Set();
   EXPECT_TRUE(server->established.WaitFor(static_cast<int>(burst.size()) + 1));
   CloseAll(first);
   CloseAll(burst);
}

TEST_F(SocketServerBurstTest, ConnectionsStillWaitingAtShutdownAreReset)
{
   HoldTheAcceptThread();
   const std::vector<int> burst = Connect(server->GetListeningPort(), kBurst);
   ASSERT_EQ(burst.size(), std::size_t{kBurst});

   server->InitiateShutdown();
   server->release.Set();
   server->WaitForShutdownToComplete();
   // None reached the hook, and none is left hanging open.
   EXPECT_EQ(server->established.Value(), 1);
   for (const int fd : burst)
   {
      EXPECT_EQ(Outcome(fd), "reset");
   }
   CloseAll(first);
   CloseAll(burst);
}

} // namespace
} // namespace Velmora::Socket
