#include <Platform/IO/OverlappedSocket.h>

#include <Platform/IO/TcpOptions.h>
#include <Platform/System/Error.h>

#include <tests/Platform/support/SocketTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

using SocketTest::NextPacket;

constexpr std::uintptr_t kKey = 0x5EED;

// One associated end (`local`) and its blocking peer, over a socketpair or loopback TCP.
class OverlappedSocketTest : public ::testing::Test
{
protected:
   void Connect(bool tcp)
   {
      std::tie(local, peer) = tcp ? SocketTest::TcpPair() : SocketTest::StreamPair();
      ASSERT_EQ(AssociateSocket(queue, local, kKey), 0u);
   }

   void SetUp() override { Connect(false); }

   void TearDown() override
   {
      if (local != kInvalidSocket)
      {
         CloseSocket(local);
      }
      if (peer != kInvalidSocket)
      {
         CloseSocket(peer);
      }
      // Close aborted whatever was pending; nothing else may remain.
      while (auto packet = NextPacket(queue, 0))
      {
         EXPECT_EQ(packet->error, kWSA_OPERATION_ABORTED);
      }
   }

   void ExpectPacket(Overlapped& overlapped, std::uint32_t bytes, std::uint32_t error = 0)
   {
      const auto packet = NextPacket(queue);
      ASSERT_TRUE(packet.has_value()) << "no completion";
      EXPECT_EQ(packet->key, kKey);
      EXPECT_EQ(packet->overlapped, &overlapped);
      EXPECT_EQ(packet->bytes, bytes);
      EXPECT_EQ(packet->error, error);
   }

   void ExpectNoPacket() { EXPECT_FALSE(NextPacket(queue, 0).has_value()); }

   CompletionQueue queue;
   SocketHandle local = kInvalidSocket;
   SocketHandle peer = kInvalidSocket;
};

TEST_F(OverlappedSocketTest, ReceiveFinishingAtOnceStillCompletesThroughTheQueue)
{
   SocketTest::WriteAll(peer, "hello", 5);
   char data[16] = {};
   Overlapped overlapped;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, overlapped), 0u);
   ExpectPacket(overlapped, 5);
   EXPECT_EQ(std::string(data, 5), "hello");
}

TEST_F(OverlappedSocketTest, PendingReceiveCompletesWhenDataArrives)
{
   char data[16] = {};
   Overlapped overlapped;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, overlapped), kWSA_IO_PENDING);
   EXPECT_EQ(GetLastError(), kWSA_IO_PENDING);
   ExpectNoPacket();
   SocketTest::WriteAll(peer, "later", 5);
   ExpectPacket(overlapped, 5);
   EXPECT_EQ(std::string(data, 5), "later");
}

TEST_F(OverlappedSocketTest, ReceivesOfOneSocketCompleteInPostingOrder)
{
   char data[3][4] = {};
   Overlapped overlapped[3];
   for (int i = 0; i < 3; ++i)
   {
      ASSERT_EQ(ReceiveAsync(local, WsaBuf{4, data[i]}, overlapped[i]), kWSA_IO_PENDING);
   }
   SocketTest::WriteAll(peer, "aaaabbbbcccc", 12);
   for (int i = 0; i < 3; ++i)
   {
      ExpectPacket(overlapped[i], 4);
      EXPECT_EQ(std::string(data[i], 4), std::string(4, static_cast<char>('a' + i)));
   }
}

TEST_F(OverlappedSocketTest, ReceiveAfterPeerCloseCompletesWithZeroBytesAndNoError)
{
   char data[8];
   Overlapped pending;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, pending), kWSA_IO_PENDING);
   ASSERT_EQ(ShutdownSocket(peer, kShutdownSend), 0u);
   ExpectPacket(pending, 0);
   Overlapped immediate;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, immediate), 0u);
   ExpectPacket(immediate, 0);
}

// A receive that leaves the socket drained lets the next one wait for an event instead of
// calling; whatever arrived with an event that came before it must still be read.
TEST_F(OverlappedSocketTest, AfterADrainingReadWhatArrivesIsStillRead)
{
   struct Case
   {
      const char* name;
      bool tcp;
      bool endAfterFirst; // the end of the stream comes with the first bytes, else more bytes
   };
   const Case cases[] = {
       {"end of stream behind a short read, socket pair", false, true},
       {"end of stream behind a short read, TCP", true, true},
       {"bytes after a short read, socket pair", false, false},
       {"bytes after a short read, TCP", true, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      TearDown();
      Connect(c.tcp);
      SocketTest::WriteAll(peer, "abc", 3);
      if (c.endAfterFirst)
      {
         ASSERT_EQ(ShutdownSocket(peer, kShutdownSend), 0u);
      }
      // The events are taken while no receive waits, so none of them comes again.
      ExpectNoPacket();
      char data[16] = {};
      Overlapped first;
      ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, first), 0u);
      ExpectPacket(first, 3);
      if (!c.endAfterFirst)
      {
         SocketTest::WriteAll(peer, "defg", 4);
         ExpectNoPacket();
      }
      Overlapped second;
      const std::uint32_t posted = ReceiveAsync(local, WsaBuf{sizeof(data), data}, second);
      EXPECT_TRUE(posted == 0u || posted == kWSA_IO_PENDING) << posted;
      ExpectPacket(second, c.endAfterFirst ? 0 : 4);
      if (!c.endAfterFirst)
      {
         EXPECT_EQ(std::string(data, 4), "defg");
      }
   }
}

TEST_F(OverlappedSocketTest, ZeroByteReceiveWaitsForDataAndConsumesNothing)
{
   Overlapped zero;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{0, nullptr}, zero), kWSA_IO_PENDING);
   ExpectNoPacket();
   SocketTest::WriteAll(peer, "xyz", 3);
   ExpectPacket(zero, 0);

   // Readable already: finishes at once, still without consuming.
   Overlapped again;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{0, nullptr}, again), 0u);
   ExpectPacket(again, 0);

   char data[8] = {};
   Overlapped read;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, read), 0u);
   ExpectPacket(read, 3);
   EXPECT_EQ(std::string(data, 3), "xyz");
}

TEST_F(OverlappedSocketTest, SendFinishingAtOnceStillCompletesThroughTheQueue)
{
   char data[] = "ping";
   Overlapped overlapped;
   EXPECT_EQ(SendAsync(local, WsaBuf{4, data}, overlapped), 0u);
   ExpectPacket(overlapped, 4);
   char received[4];
   ASSERT_EQ(Receive(peer, received, 4), 4);
   EXPECT_EQ(std::memcmp(received, "ping", 4), 0);
}

// A send that says more follows waits to share a segment with the send after it; one that
// nothing follows still goes out, after the system's hold. Segments are counted on the
// sending socket (TCP_INFO), which sends nothing else: its peer never writes.
TEST_F(OverlappedSocketTest, ASendThatSaysMoreFollowsSharesASegmentWithTheNext)
{
   TearDown();
   Connect(true);
   // Without Nagle's wait, each send that may go out at once does.
   ASSERT_EQ(SetNoDelay(local), 0u);
   const auto segmentsOut = [&]
   {
      tcp_info info{};
      socklen_t length = sizeof info;
      EXPECT_EQ(::getsockopt(local, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
      return info.tcpi_segs_out;
   };
   for (const bool moreFollows : {true, false})
   {
      SCOPED_TRACE(moreFollows ? "more follows" : "nothing said");
      const auto before = segmentsOut();
      char first[] = "abc";
      char second[] = "def";
      Overlapped a;
      Overlapped b;
      ASSERT_EQ(SendAsync(local, kKey, WsaBuf{3, first}, a, moreFollows), 0u);
      ExpectPacket(a, 3);
      ASSERT_EQ(SendAsync(local, kKey, WsaBuf{3, second}, b), 0u);
      ExpectPacket(b, 3);
      char received[6];
      ASSERT_EQ(SocketTest::ReadExactly(peer, received, 6), 6);
      EXPECT_EQ(std::string(received, 6), "abcdef");
      EXPECT_EQ(segmentsOut() - before, moreFollows ? 1u : 2u);
   }

   char last[] = "last";
   Overlapped held;
   ASSERT_EQ(SendAsync(local, kKey, WsaBuf{4, last}, held, true), 0u);
   ExpectPacket(held, 4);
   pollfd readable{peer, POLLIN, 0};
   ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "a held send with nothing after it never left";
   char received[4];
   ASSERT_EQ(SocketTest::ReadExactly(peer, received, 4), 4);
   EXPECT_EQ(std::string(received, 4), "last");
}

TEST_F(OverlappedSocketTest, EmptySendCompletesWithZeroBytes)
{
   Overlapped overlapped;
   EXPECT_EQ(SendAsync(local, WsaBuf{0, nullptr}, overlapped), 0u);
   ExpectPacket(overlapped, 0);
}

// A buffer far larger than the socket buffers, read slowly in small pieces: the send
// completes once, only when every byte is out, and the bytes arrive intact and in order.
TEST_F(OverlappedSocketTest, LargeSendCompletesOnlyWhenEveryByteIsOut)
{
   TearDown();
   Connect(true);
   SocketTest::SmallSendBuffer(local);
   std::vector<char> data(2 << 20);
   for (std::size_t i = 0; i < data.size(); ++i)
   {
      data[i] = static_cast<char>(i % 251);
   }
   Overlapped first;
   Overlapped second;
   char tail[] = "tail";
   ASSERT_EQ(SendAsync(local, WsaBuf{static_cast<std::uint32_t>(data.size()), data.data()}, first),
             kWSA_IO_PENDING);
   ASSERT_EQ(SendAsync(local, WsaBuf{4, tail}, second), kWSA_IO_PENDING);
   ExpectNoPacket();

   std::atomic<bool> intact{true};
   std::thread reader(
       [&]
       {
          std::vector<char> piece(1000);
          std::size_t offset = 0;
          while (offset < data.size() + 4)
          {
             const int got = Receive(peer, piece.data(), static_cast<std::uint32_t>(piece.size()));
             if (got <= 0)
             {
                intact = false;
                return;
             }
             for (int i = 0; i < got; ++i, ++offset)
             {
                const char expected =
                    offset < data.size() ? data[offset] : tail[offset - data.size()];
                if (piece[static_cast<std::size_t>(i)] != expected)
                {
                   intact = false;
                }
             }
          }
       });
   ExpectPacket(first, static_cast<std::uint32_t>(data.size()));
   ExpectPacket(second, 4);
   reader.join();
   EXPECT_TRUE(intact);
}

TEST_F(OverlappedSocketTest, CloseCompletesEveryPendingOperationWithAbort)
{
   TearDown();
   Connect(true);
   SocketTest::SmallSendBuffer(local);
   char data[16];
   Overlapped receive;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, receive), kWSA_IO_PENDING);
   std::vector<char> big(8 << 20);
   Overlapped send;
   ASSERT_EQ(SendAsync(local, WsaBuf{static_cast<std::uint32_t>(big.size()), big.data()}, send),
             kWSA_IO_PENDING);

   ASSERT_EQ(CloseSocket(local), 0u);
   const SocketHandle closed = local;
   local = kInvalidSocket;

   bool sawReceive = false;
   bool sawSend = false;
   for (int i = 0; i < 2; ++i)
   {
      const auto packet = NextPacket(queue);
      ASSERT_TRUE(packet.has_value());
      EXPECT_EQ(packet->error, kWSA_OPERATION_ABORTED);
      EXPECT_EQ(packet->key, kKey);
      sawReceive = sawReceive || packet->overlapped == &receive;
      sawSend = sawSend || packet->overlapped == &send;
   }
   EXPECT_TRUE(sawReceive && sawSend);
   ExpectNoPacket();

   Overlapped late;
   EXPECT_EQ(ReceiveAsync(closed, WsaBuf{sizeof(data), data}, late), kWSAENOTSOCK);
   EXPECT_EQ(SendAsync(closed, WsaBuf{sizeof(data), data}, late), kWSAENOTSOCK);
   ExpectNoPacket();
}

TEST_F(OverlappedSocketTest, AbortiveCloseIsSeenByThePeerAsReset)
{
   TearDown();
   Connect(true);
   // The peer now is the associated side that waits; `local` is the side that resets.
   char data[16];
   Overlapped pending;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, pending), kWSA_IO_PENDING);

   ASSERT_EQ(SetAbortiveLinger(peer), 0u);
   ASSERT_EQ(CloseSocket(peer), 0u);
   peer = kInvalidSocket;
   ExpectPacket(pending, 0, kWSAECONNRESET);
   Overlapped next;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, next), kWSAECONNRESET);
}

TEST_F(OverlappedSocketTest, ResetFoundAtOnceIsRefusedWithoutACompletion)
{
   TearDown();
   Connect(true);
   ASSERT_EQ(SetAbortiveLinger(peer), 0u);
   ASSERT_EQ(CloseSocket(peer), 0u);
   peer = kInvalidSocket;
   // Once the reset has arrived, a receive is refused at once and queues nothing.
   pollfd ready{local, POLLIN, 0};
   ASSERT_EQ(::poll(&ready, 1, 10000), 1);
   char data[16];
   Overlapped read;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, read), kWSAECONNRESET);
   // The connection stays broken: later operations fail with the reset too, rather than
   // reading as the end of the stream or as a shutdown.
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, read), kWSAECONNRESET);
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{0, nullptr}, read), kWSAECONNRESET);
   EXPECT_EQ(SendAsync(local, WsaBuf{sizeof(data), data}, read), kWSAECONNRESET);
   ExpectNoPacket();
}

TEST_F(OverlappedSocketTest, ShutdownRefusesNewOperationsOfThatDirection)
{
   ASSERT_EQ(ShutdownSocket(local, kShutdownSend), 0u);
   char data[4] = {'a', 'b', 'c', 'd'};
   Overlapped overlapped;
   EXPECT_EQ(SendAsync(local, WsaBuf{4, data}, overlapped), kWSAESHUTDOWN);
   char byte;
   EXPECT_EQ(Receive(peer, &byte, 1), 0) << "the peer sees the end of the stream";

   ASSERT_EQ(ShutdownSocket(local, kShutdownReceive), 0u);
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{4, data}, overlapped), kWSAESHUTDOWN);
   EXPECT_EQ(ShutdownSocket(local, 7), kWSAEINVAL);
   ExpectNoPacket();
}

TEST_F(OverlappedSocketTest, ShutdownOfAResetConnectionStillEndsItsReceives)
{
   TearDown();
   Connect(true);
   // The peer ends its stream, then resets: the local end reads the end of the stream, then
   // the reset's error once, and after that the end of the stream again and again.
   ASSERT_EQ(ShutdownSocket(peer, kShutdownSend), 0u);
   char data[16];
   Overlapped read;
   pollfd ready{local, POLLIN, 0};
   ASSERT_EQ(::poll(&ready, 1, 10000), 1);
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, read), 0u);
   ExpectPacket(read, 0);
   ASSERT_EQ(SetAbortiveLinger(peer), 0u);
   ASSERT_EQ(CloseSocket(peer), 0u);
   peer = kInvalidSocket;
   for (int i = 0; i < 1000 && ::send(local, "x", 1, MSG_NOSIGNAL) == 1; ++i)
   {
      ::usleep(1000); // until the reset has arrived: sending fails then
   }

   // Shutting the receive side of the dead connection fails (not connected), but it still
   // ends the receives: none reads as the end of the stream any more.
   EXPECT_NE(ShutdownSocket(local, kShutdownReceive), 0u);
   for (int i = 0; i < 3; ++i)
   {
      const std::uint32_t result = ReceiveAsync(local, WsaBuf{sizeof(data), data}, read);
      EXPECT_NE(result, 0u) << "a receive after the shutdown completed";
      EXPECT_NE(result, kWSA_IO_PENDING);
   }
   ExpectNoPacket();
}

TEST_F(OverlappedSocketTest, UnassociatedOrInvalidSocketsAreRefused)
{
   char data[4];
   Overlapped overlapped;
   EXPECT_EQ(ReceiveAsync(kInvalidSocket, WsaBuf{4, data}, overlapped), kWSAENOTSOCK);
   EXPECT_EQ(SendAsync(peer, WsaBuf{4, data}, overlapped), kWSAENOTSOCK);
   EXPECT_EQ(AssociateSocket(queue, local, kKey), kWSAEINVAL) << "associated twice";
   EXPECT_EQ(CloseSocket(kInvalidSocket), kWSAENOTSOCK);
}

// True once thread `tid` of this process is asleep in the kernel (state S).
bool Sleeping(pid_t tid)
{
   std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
   std::string line;
   std::getline(stat, line);
   const auto close = line.rfind(')');
   return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(OverlappedSocketAccept, AcceptWakesWithAnErrorWhenTheListenerIsClosed)
{
   auto [listening, address] = SocketTest::Listener();
   std::atomic<pid_t> tid{0};
   SocketHandle accepted = 0;
   std::uint32_t error = 0;
   std::thread acceptor(
       [&, listening = listening]
       {
          tid = ::gettid();
          accepted = Accept(listening, nullptr, nullptr);
          error = GetLastError();
       });
   // Close only once the thread is blocked inside accept (its only sleep), bounded in time.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while ((tid == 0 || !Sleeping(tid)) && std::chrono::steady_clock::now() < deadline)
   {
      std::this_thread::yield();
   }
   ASSERT_EQ(CloseSocket(listening), 0u);
   acceptor.join();
   EXPECT_EQ(accepted, kInvalidSocket);
   EXPECT_NE(error, 0u);
}

// The kernel hands a closed socket's number to the next socket at once: the new socket must
// not see anything of the old one's pending operations or events.
TEST(OverlappedSocketReuse, ReusedSocketNumberStartsClean)
{
   CompletionQueue queue;
   auto [first, firstPeer] = SocketTest::StreamPair();
   ASSERT_EQ(AssociateSocket(queue, first, 1), 0u);
   char data[8];
   Overlapped old;
   ASSERT_EQ(ReceiveAsync(first, WsaBuf{sizeof(data), data}, old), kWSA_IO_PENDING);
   ASSERT_EQ(CloseSocket(first), 0u);
   auto [second, secondPeer] = SocketTest::StreamPair();
   EXPECT_EQ(second, first) << "the number was expected to be reused";
   ASSERT_EQ(AssociateSocket(queue, second, 2), 0u);

   const auto aborted = SocketTest::NextPacket(queue);
   ASSERT_TRUE(aborted.has_value());
   EXPECT_EQ(aborted->key, 1u);
   EXPECT_EQ(aborted->error, kWSA_OPERATION_ABORTED);

   Overlapped fresh;
   ASSERT_EQ(ReceiveAsync(second, WsaBuf{sizeof(data), data}, fresh), kWSA_IO_PENDING);
   SocketTest::WriteAll(secondPeer, "new", 3);
   const auto packet = SocketTest::NextPacket(queue);
   ASSERT_TRUE(packet.has_value());
   EXPECT_EQ(packet->key, 2u);
   EXPECT_EQ(packet->overlapped, &fresh);
   EXPECT_EQ(std::string(data, 3), "new");
   EXPECT_FALSE(SocketTest::NextPacket(queue, 0).has_value());
   for (SocketHandle socket : {firstPeer, second, secondPeer})
   {
      CloseSocket(socket);
   }
}

TEST(OverlappedSocketAccept, AcceptReturnsThePeerAddress)
{
   auto [listening, address] = SocketTest::Listener();
   const SocketHandle client = CreateStreamSocket();
   ASSERT_EQ(Connect(client, &address, sizeof(address)), 0u);
   SocketAddressIPv4 peer;
   std::uint32_t length = sizeof(peer);
   const SocketHandle accepted = Accept(listening, &peer, &length);
   ASSERT_NE(accepted, kInvalidSocket);
   EXPECT_EQ(length, sizeof(peer));
   EXPECT_EQ(peer.family, kAddressFamilyInet);
   EXPECT_EQ(peer.address, ParseDottedAddress("127.0.0.1"));
   CloseSocket(accepted);
   CloseSocket(client);
   CloseSocket(listening);
}

} // namespace
} // namespace Velmora::Platform
