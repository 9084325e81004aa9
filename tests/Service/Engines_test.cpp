// Engines sharing a listener, over real loopback sockets: connections are
// dealt out to every engine in turn, and each engine's shutdown leaves no
// buffer or socket behind in its own allocators, nor tears an allocator down
// while a socket is still on its way back into it.

#include <Service/Engines.h>

#include <Platform/Text/Utf8.h>

#include <tools/tcp-echo/TcpEchoServer.h>

#include <tests/Platform/support/Eventually.h>
#include <tests/Socket/support/EchoTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Service
{
namespace
{

using Tools::CTcpEchoServer;
using Engines = TEngines<CTcpEchoServer>;
using Socket::Fixture::ConnectTo;
using Socket::Fixture::LoopbackAddress;
using Socket::Fixture::RoundTrip;

// Builds a quiet TCP echo server on each engine, listening on a free loopback port.
std::uint16_t StartEchoServers(Engines& engines)
{
   return engines.Start(0,
                        [](Engines::Engine& engine, std::uint16_t port)
                        {
                           return std::make_unique<CTcpEchoServer>(
                               LoopbackAddress(), port, engine.ioPool, engine.socketAllocator,
                               engine.bufferAllocator, true);
                        });
}

TEST(EnginesTest, EnginesGetConnectionsInTurnAndEachReleasesItsOwn)
{
   Engines engines(EngineSettings{.engines = 3, .threads = 1});
   ASSERT_EQ(engines.Count(), 3u);
   for (std::size_t i = 0; i < engines.Count(); ++i)
   {
      // One thread each: single-threaded by the pool's setting.
      EXPECT_TRUE(engines[i].ioPool.IsSingleWorker()) << "engine " << i;
   }
   const std::uint16_t port = StartEchoServers(engines);
   ASSERT_NE(port, 0);

   std::vector<std::unique_ptr<Socket::CSocket>> clients;
   for (int i = 0; i < 30; ++i)
   {
      clients.push_back(ConnectTo(port));
      EXPECT_EQ(RoundTrip(*clients.back(), "message " + std::to_string(i)),
                "message " + std::to_string(i));
   }
   for (std::size_t i = 0; i < engines.Count(); ++i)
   {
      EXPECT_EQ(engines[i].server->Established(), 10u) << "engine " << i;
   }

   // Shut down with the clients still connected: each server closes its own.
   engines.Shutdown(10000);
   std::uint32_t established = 0;
   for (std::size_t i = 0; i < engines.Count(); ++i)
   {
      established += engines[i].server->Established();
      EXPECT_EQ(engines[i].server->Released(), engines[i].server->Established());
      EXPECT_EQ(engines[i].server->Errors(), 0u);
      EXPECT_EQ(engines[i].bufferAllocator.DebugString(), L"") << "engine " << i;
      EXPECT_EQ(engines[i].socketAllocator.DebugString(), L"") << "engine " << i;
   }
   EXPECT_EQ(established, clients.size());
   engines.Release();
   EXPECT_EQ(engines.Count(), 0u);
}

TEST(EnginesTest, OneEngineIsAnOrdinaryServerWithThePortToItself)
{
   Engines engines(EngineSettings{.engines = 1, .threads = 2});
   ASSERT_EQ(engines.Count(), 1u);
   EXPECT_FALSE(engines[0].ioPool.IsSingleWorker());
   const std::uint16_t port = StartEchoServers(engines);
   auto client = ConnectTo(port);
   EXPECT_EQ(RoundTrip(*client, "alone"), "alone");

   // Without SO_REUSEPORT on its listener, nobody else may take the port.
   Socket::CSocket other(Platform::CreateStreamSocket());
   Platform::SetReusePort(other.GetSocket());
   EXPECT_THROW(other.Bind(Socket::InternetAddress(LoopbackAddress(), port)),
                Socket::CSocket::Exception);
   engines.Shutdown(10000);
   engines.Release();
}

// What the test shares with its server and outlives it.
struct HeldSocket
{
   std::atomic<Socket::CAsyncSocket*> socket{nullptr};
   std::binary_semaphore accepted{0};
   std::binary_semaphore tornDown{0};
   std::thread::id releaser;
   std::atomic<bool> paused{false};
};

// An echo server whose test keeps a reference of its own to the connection
// it accepts and gives it back, the last one, from a thread of its own. That
// release stops for a while just after the server's part of it, as a thread
// the system preempts there would, before the socket goes back to its
// allocator.
class CHoldingServer : public CTcpEchoServer
{
public:
   template <class Engine>
   CHoldingServer(Engine& engine, std::uint16_t port, HeldSocket& held)
       : CTcpEchoServer(LoopbackAddress(), port, engine.ioPool, engine.socketAllocator,
                        engine.bufferAllocator, true),
         m_held(held)
   {
   }

protected:
   void OnConnectionEstablished(Socket::CAsyncSocket* socket, Socket::CBuffer* address) override
   {
      CTcpEchoServer::OnConnectionEstablished(socket, address);
      socket->AddRef();
      m_held.socket.store(socket);
      m_held.accepted.release();
   }

   void OnSocketReleased(Socket::CAsyncSocket* socket) override
   {
      CTcpEchoServer::OnSocketReleased(socket);
      if (std::this_thread::get_id() == m_held.releaser)
      {
         // Nothing of this server is touched from here on: it may be gone.
         HeldSocket& held = m_held;
         held.paused.store(true);
         // A teardown that did not wait for this release ends meanwhile.
         static_cast<void>(held.tornDown.try_acquire_for(std::chrono::seconds(1)));
      }
   }

private:
   HeldSocket& m_held;
};

// Bounded: true once `socket` has no reference but the caller's.
bool WaitUntilTheOnlyReference(const Socket::CAsyncSocket& socket)
{
   return Test::Eventually(
       [&] { return socket.DebugString().find(L" Ref: 1 ") != std::wstring::npos; });
}

TEST(EnginesTest, ASocketGivenBackOffTheIOThreadsIsBackInItsAllocatorBeforeTheEngineGoes)
{
   HeldSocket held;
   held.releaser = std::this_thread::get_id();
   auto engines = std::make_unique<TEngines<CHoldingServer>>(EngineSettings{.engines = 1});
   const std::uint16_t port =
       engines->Start(0, [&](TEngines<CHoldingServer>::Engine& engine, std::uint16_t listenOn)
                      { return std::make_unique<CHoldingServer>(engine, listenOn, held); });
   auto client = ConnectTo(port);
   ASSERT_TRUE(held.accepted.try_acquire_for(std::chrono::seconds(10)));
   // The client ends its side: the server ends its own, and its reads and
   // the accept let go of the socket, leaving the test's reference.
   client.reset();
   Socket::CAsyncSocket* const socket = held.socket.load();
   ASSERT_TRUE(WaitUntilTheOnlyReference(*socket)) << Platform::NarrowToUtf8(socket->DebugString());

   // The controlling thread shuts the engine down and destroys it, while
   // this thread gives the connection back.
   std::thread controller(
       [&]
       {
          engines->Shutdown(30000);
          engines->Release();
          held.tornDown.release();
       });
   socket->Release();
   controller.join();
   EXPECT_TRUE(held.paused.load()) << "the last release was not this thread's";
   engines.reset();
}

TEST(EnginesTest, TheLayoutFillsInOnePerProcessorOneThreadEachAndSharesThePoolsOut)
{
   const std::uint32_t processors = Win32::GetNumberOfProcessors();
   constexpr std::uint32_t kOne = EngineSettings::kSingleThreadReadinessBatch;
   constexpr std::uint32_t kShared = Platform::CompletionQueue::kDefaultReadinessBatch;
   struct Case
   {
      std::uint32_t engines, threads, freeBuffers, readinessBatch;
      EngineLayout want;
   };
   // Threads 0 for a single engine is the I/O pool's own default (two per
   // processor); a pool's 0 keeps everything, and a share is at least one. An
   // engine of one thread waits for a large batch of ready sockets, one of
   // several keeps the queue's own, unless the settings name one.
   const Case cases[] = {{0,
                          0,
                          4096,
                          0,
                          {processors, processors > 1 ? 1u : 0u, 1024 / processors,
                           4096 / processors, processors > 1 ? kOne : kShared}},
                         {1, 0, 4096, 0, {1, 0, 1024, 4096, kShared}},
                         {1, 6, 0, 0, {1, 6, 1024, 0, kShared}},
                         {1, 1, 0, 0, {1, 1, 1024, 0, kOne}},
                         {4, 0, 2, 0, {4, 1, 256, 1, kOne}},
                         {4, 0, 2, 5, {4, 1, 256, 1, 5}},
                         {4, 2, 4096, 0, {4, 2, 256, 1024, kShared}}};
   for (const Case& c : cases)
   {
      const EngineLayout layout =
          ResolveEngineLayout(EngineSettings{.engines = c.engines,
                                             .threads = c.threads,
                                             .freeBuffers = c.freeBuffers,
                                             .readinessBatch = c.readinessBatch});
      EXPECT_EQ(layout.engines, c.want.engines) << c.engines << " " << c.threads;
      EXPECT_EQ(layout.threads, c.want.threads) << c.engines << " " << c.threads;
      EXPECT_EQ(layout.freeSockets, c.want.freeSockets) << c.engines << " " << c.threads;
      EXPECT_EQ(layout.freeBuffers, c.want.freeBuffers) << c.engines << " " << c.threads;
      EXPECT_EQ(layout.readinessBatch, c.want.readinessBatch)
          << c.engines << " " << c.threads << " " << c.readinessBatch;
   }
}

} // namespace
} // namespace Velmora::Service
