// Injected faults under real I/O threads: many echo connections run at once
// on a started I/O pool, each meeting a different failure of the tables (a
// receive refused with a reset, an echo refused after the send side went, a
// pending receive that fails, a peer that resets, a peer that closes
// gracefully). Whatever order the workers handle them in, every connection
// must end with its hooks reported once and every socket and buffer given
// back. Runs under ThreadSanitizer.

#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Platform/IO/FaultInjection.h>
#include <Socket/IOPool.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

#if defined(VELMORA_FAULT_INJECTION)

namespace Fault = Platform::FaultInjection;

using Fixture::Counter;
using Fixture::EngineParts;
using Fixture::LoopbackPair;
using Fixture::MakeLoopbackPair;
using Fixture::PeerOutcome;
using Fixture::ReadExactly;
using Fixture::RecordingManager;
using Fixture::WriteAll;

// Echoes what it reads and reads again, as the servers built on it do.
class EchoManager : public RecordingManager
{
public:
   using RecordingManager::RecordingManager;

   void ReadCompleted(CAsyncSocket* socket, CBuffer* buffer) override
   {
      // Each connection has one read in flight, so its writes are serialised.
      socket->TryWrite(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
      socket->TryRead();
   }
};

enum class Fate
{
   ReceiveRefusedReset, // the first receive is refused: reset, closed
   EchoRefused,         // the echo's send is refused as shut down: client close
   PendingReceiveFails, // the waiting receive fails: reset, closed
   PeerResets,          // the peer resets after one echo
   PeerCloses,          // the peer closes after one echo
};

constexpr Fate kFates[] = {Fate::ReceiveRefusedReset, Fate::EchoRefused, Fate::PendingReceiveFails,
                           Fate::PeerResets, Fate::PeerCloses};

TEST(FaultInjectionStress, EveryConnectionEndsAndEverythingIsGivenBack)
{
   constexpr int kRounds = 8;
   constexpr int kConnections = kRounds * static_cast<int>(std::size(kFates));
   Fault::Reset();
   EngineParts parts(10, 1024);
   CIOPool pool(4);
   EchoManager manager(pool, parts.sockets, parts.buffers, false);
   pool.Start();

   std::vector<LoopbackPair> pairs(kConnections);
   std::vector<Fate> fates(kConnections);
   for (int i = 0; i < kConnections; ++i)
   {
      pairs[i] = MakeLoopbackPair();
      fates[i] = kFates[i % std::size(kFates)];
      const int fd = pairs[i].accepted;
      switch (fates[i])
      {
      case Fate::ReceiveRefusedReset:
         Fault::FailNext(Fault::Call::Receive, ECONNRESET, fd);
         break;
      case Fate::EchoRefused:
         Fault::FailNext(Fault::Call::Send, EPIPE, fd);
         break;
      case Fate::PendingReceiveFails:
         Fault::Hold(Fault::Call::Receive, fd);
         break;
      default:
         break;
      }
      CAsyncSocket* socket = manager.AllocateSocket(fd);
      socket->SetAccepted();
      socket->Read();
      // From here on the packets hold the socket.
      socket->Release();
   }

   for (int i = 0; i < kConnections; ++i)
   {
      CSocket& peer = *pairs[i].peer;
      switch (fates[i])
      {
      case Fate::ReceiveRefusedReset:
         EXPECT_EQ(PeerOutcome(peer), "eof") << i;
         break;
      case Fate::EchoRefused:
         WriteAll(peer, "ping");
         break;
      case Fate::PendingReceiveFails:
         // Read() only queues a request that a worker turns into the receive, maybe after
         // this point: released before then, the hold hid nothing and the receive would be
         // refused at once (a connection error), not fail while pending.
         EXPECT_TRUE(Fault::WaitUntilHolding(Fault::Call::Receive, pairs[i].accepted,
                                             std::chrono::seconds(30)))
             << i;
         Fault::FailNext(Fault::Call::Receive, ETIMEDOUT, pairs[i].accepted);
         Fault::ReleaseHeld(Fault::Call::Receive, pairs[i].accepted);
         EXPECT_EQ(PeerOutcome(peer), "eof") << i;
         break;
      case Fate::PeerResets:
         WriteAll(peer, "ping");
         EXPECT_EQ(ReadExactly(peer, 4), "ping") << i;
         peer.AbortiveClose();
         break;
      case Fate::PeerCloses:
         WriteAll(peer, "ping");
         EXPECT_EQ(ReadExactly(peer, 4), "ping") << i;
         peer.Shutdown(Platform::kShutdownSend);
         break;
      }
   }

   ASSERT_TRUE(manager.released.WaitFor(kConnections, std::chrono::seconds(30)))
       << manager.released.Value() << " of " << kConnections << " sockets given back";
   pool.Stop();
   Fault::Reset();

   EXPECT_EQ(manager.Count("OnSocketReleased"), kConnections);
   // Resets: the refused receives, the failed pending ones, the peers' resets.
   EXPECT_EQ(manager.Count("OnConnectionReset 10054"), 2 * kRounds);
   EXPECT_EQ(manager.Count("OnConnectionReset 10060"), kRounds);
   // Client closes: the refused echoes and the graceful peers, once each.
   EXPECT_EQ(manager.Count("OnConnectionClientClose"), 2 * kRounds);
   EXPECT_EQ(manager.Count("OnConnectionClosed"), kConnections);
   // Each failure ended its connection as a reset or a client close; none was left to
   // OnConnectionError (the hook of a receive refused at once with any other error).
   for (const std::string& event : manager.Events())
   {
      EXPECT_EQ(event.rfind("OnConnectionError", 0), std::string::npos) << event;
   }
   EXPECT_TRUE(manager.Errors().empty());
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
}

#else

TEST(FaultInjectionStress, NeedsTheFaultInjectionSeam)
{
   GTEST_SKIP();
}

#endif

} // namespace
} // namespace Velmora::Socket
