// The listening server under a burst of connects: while the hook of one
// connection holds the accept thread, the listener goes on taking
// connections off the kernel's backlog (here of one), and each is then
// established in turn; at shutdown those still waiting are reset.

#include <Socket/SocketServer.h>

#include <tests/Socket/support/EchoTestSupport.h>

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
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

using namespace std::chrono_literals;
using Fixture::Counter;
using Fixture::LoopbackAddress;
using Fixture::RunningEngine;

constexpr int kBacklog = 1;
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

   std::uint16_t Port() const { return m_port.load(); }

   Win32::CManualResetEvent firstEntered{false};
   Win32::CManualResetEvent release{false};
   Counter established;

protected:
   void OnStartAcceptingConnections() override {}
   Platform::SocketHandle BindListeningSocket(std::uint32_t address, std::uint16_t port,
                                              int backlog) override
   {
      const Platform::SocketHandle socket =
          CSocketServer::BindListeningSocket(address, port, backlog);
      Platform::SocketAddressIPv4 bound;
      std::uint32_t length = sizeof bound;
      CSocket view(socket);
      view.GetSockName(&bound, &length);
      view.Detach();
      m_port = Platform::HostToNetworkShort(bound.port);
      return socket;
   }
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
   std::atomic<std::uint16_t> m_port{0};
};

// Non-blocking connects to 127.0.0.1:port, each sending one byte.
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
      sockets.push_back(fd);
   }
   for (const int fd : sockets)
   {
      pollfd descriptor{fd, POLLOUT, 0};
      ::poll(&descriptor, 1, 10000);
      const char byte = 'x';
      ::send(fd, &byte, 1, MSG_NOSIGNAL);
   }
   return sockets;
}

// True once the server's kernel has acknowledged every socket's byte: each
// connection then exists on the server's side (accepted or in the backlog).
// The kernel retransmits unacknowledged data by itself; this only looks.
bool WaitUntilAllAcknowledged(const std::vector<int>& sockets, std::chrono::seconds limit)
{
   const auto deadline = std::chrono::steady_clock::now() + limit;
   Win32::CManualResetEvent never(false);
   while (std::chrono::steady_clock::now() < deadline)
   {
      int unacknowledged = 0;
      for (const int fd : sockets)
      {
         int queued = 0;
         if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued > 0)
         {
            ++unacknowledged;
         }
      }
      if (unacknowledged == 0)
      {
         return true;
      }
      never.Wait(5);
   }
   return false;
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
      first = Connect(server->Port(), 1);
      ASSERT_TRUE(server->firstEntered.Wait(10000));
   }

   RunningEngine engine;
   std::unique_ptr<HoldingServer> server = std::make_unique<HoldingServer>(engine);
   std::vector<int> first;
};

TEST_F(SocketServerBurstTest, ABusyHookDoesNotStopTheListenerTakingConnections)
{
   HoldTheAcceptThread();
   const std::vector<int> burst = Connect(server->Port(), kBurst);
   // Far more than a backlog of one holds: only a listener that keeps
   // accepting while the hook runs lets every one of them in.
   EXPECT_TRUE(WaitUntilAllAcknowledged(burst, 20s));
   EXPECT_EQ(server->established.Value(), 0);

   // Then each goes through the hook, in turn.
   server->release.Set();
   EXPECT_TRUE(server->established.WaitFor(kBurst + 1));
   CloseAll(first);
   CloseAll(burst);
}

TEST_F(SocketServerBurstTest, ConnectionsStillWaitingAtShutdownAreReset)
{
   HoldTheAcceptThread();
   const std::vector<int> burst = Connect(server->Port(), kBurst);
   ASSERT_TRUE(WaitUntilAllAcknowledged(burst, 20s));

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
