/*
 * Injects errors, short transfers and holds into receive, send and accept calls, then checks both
 * the value returned to the caller and the packets that reach the completion queue. The fixture
 * tests use a socket pair whose `local` end is associated with the queue. A rule must be set
 * before the call it is meant to hit, and rules are reset around each test because they live
 * outside the fixture. The tests are built only when VELMORA_FAULT_INJECTION is defined.
 */
#include <Platform/IO/FaultInjection.h>

#include <Platform/IO/OverlappedSocket.h>
#include <Platform/System/Error.h>

#include <tests/Platform/support/SocketTestSupport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#if defined(VELMORA_FAULT_INJECTION)

namespace Velmora::Platform
{
namespace
{

using FaultInjection::Call;
using SocketTest::NextPacket;

constexpr std::uintptr_t kKey = 77;

class SocketFaultInjectionTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // Also restarts the count that some tests compare with an exact InjectedCount().
      FaultInjection::Reset();
      std::tie(local, peer) = SocketTest::StreamPair();
      ASSERT_EQ(AssociateSocket(queue, local, kKey), 0u);
   }

   void TearDown() override
   {
      // Rules go before the sockets close, since the kernel may give a closed socket's number to a
      // later one.
      FaultInjection::Reset();
      CloseSocket(local);
      CloseSocket(peer);
      // Runs after the closes, which queue an abort packet for whatever was still pending.
      while (NextPacket(queue, 0))
      {
      }
   }

   // Checks only that the next packet belongs to `overlapped`; bytes and error are left to the
   // caller. Without a packet the test is marked failed and a default packet comes back.
   CompletionPacket Expect(Overlapped& overlapped)
   {
      const auto packet = NextPacket(queue);
      // ASSERT_TRUE cannot be used in a function that returns a value, hence the separate early
      // return.
      EXPECT_TRUE(packet.has_value());
      if (!packet)
      {
         return {};
      }
      EXPECT_EQ(packet->overlapped, &overlapped);
      return *packet;
   }

   CompletionQueue queue;
   SocketHandle local = kInvalidSocket;
   SocketHandle peer = kInvalidSocket;
};

// A failure found by the posting call is refused at once (no packet); one found later by the
// poller ends the pending operation through the queue. Each row names the errno injected
// and the Winsock number the caller must see.
TEST_F(SocketFaultInjectionTest, InjectedErrorsMapToWinsockNumbers)
{
   struct Row
   {
      Call call;
      int error;
      std::uint32_t expected;
   };
   // EPIPE is the pair whose names differ: Linux reports it for a send on a stream shut for
   // writing, which Winsock calls WSAESHUTDOWN.
   const Row rows[] = {
       {Call::Receive, ECONNRESET, kWSAECONNRESET}, {Call::Receive, ECONNABORTED, kWSAECONNABORTED},
       {Call::Send, ECONNRESET, kWSAECONNRESET},    {Call::Send, EPIPE, kWSAESHUTDOWN},
       {Call::Receive, ENOTSOCK, kWSAENOTSOCK},
   };
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.error);
      // A fresh connection per row: a reset stays with the connection it broke.
      auto [socket, other] = SocketTest::StreamPair();
      ASSERT_EQ(AssociateSocket(queue, socket, kKey), 0u);
      char data[8] = {'d', 'a', 't', 'a'};
      Overlapped overlapped;
      FaultInjection::FailNext(row.call, row.error, socket);
      const std::uint32_t result =
          row.call == Call::Receive ? ReceiveAsync(socket, WsaBuf{sizeof(data), data}, overlapped)
                                    : SendAsync(socket, WsaBuf{4, data}, overlapped);
      EXPECT_EQ(result, row.expected);
      // The return value already told the caller of the failure; a packet as well would report one
      // operation twice.
      EXPECT_FALSE(NextPacket(queue, 0).has_value());
      CloseSocket(socket);
      CloseSocket(other);
   }
}

TEST_F(SocketFaultInjectionTest, ErrorOfAPendingReceiveCompletesIt)
{
   char data[8];
   Overlapped overlapped;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, overlapped), kWSA_IO_PENDING);
   // Set only after the receive is pending, so that the error meets the poller's later attempt and
   // not the posting call.
   FaultInjection::FailNext(Call::Receive, ECONNRESET, local);
   // The byte is just the trigger that makes the poller try again; the packet must still count 0
   // bytes.
   SocketTest::WriteAll(peer, "x", 1);
   const CompletionPacket packet = Expect(overlapped);
   EXPECT_EQ(packet.error, kWSAECONNRESET);
   EXPECT_EQ(packet.bytes, 0u);
}

TEST_F(SocketFaultInjectionTest, ShortReceiveCompletesWithWhatArrived)
{
   SocketTest::WriteAll(peer, "abcdef", 6);
   // Caps the next receive at 2 of the 6 waiting bytes. Unlike a send, a receive is finished by a
   // short transfer, so it completes with "ab".
   FaultInjection::ShortNext(Call::Receive, 2, local);
   char data[8] = {};
   Overlapped overlapped;
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, overlapped), 0u);
   EXPECT_EQ(Expect(overlapped).bytes, 2u);
   EXPECT_EQ(std::string(data, 2), "ab");
   EXPECT_EQ(FaultInjection::InjectedCount(), 1u);
}

TEST_F(SocketFaultInjectionTest, ShortSendsContinueUntilEveryByteIsOut)
{
   // The two caps take 3 and 1 bytes, leaving 6 for calls without a rule: 3 + 1 + 6 = 10, reported
   // in a single packet.
   FaultInjection::ShortNext(Call::Send, 3, local);
   FaultInjection::ShortNext(Call::Send, 1, local);
   char data[] = "0123456789";
   Overlapped overlapped;
   ASSERT_EQ(SendAsync(local, WsaBuf{10, data}, overlapped), 0u);
   const CompletionPacket packet = Expect(overlapped);
   EXPECT_EQ(packet.bytes, 10u);
   EXPECT_EQ(packet.error, 0u);
   EXPECT_EQ(FaultInjection::InjectedCount(), 2u);
   char received[10];
   ASSERT_EQ(SocketTest::ReadExactly(peer, received, sizeof(received)), 10);
   EXPECT_EQ(std::string(received, 10), "0123456789");
}

TEST_F(SocketFaultInjectionTest, HeldReceiveCompletesOnlyWhenReleased)
{
   SocketTest::WriteAll(peer, "held", 4);
   FaultInjection::Hold(Call::Receive, local);
   char data[8] = {};
   Overlapped overlapped;
   // Four bytes are already readable, so only the hold makes this pending.
   ASSERT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, overlapped), kWSA_IO_PENDING);
   SocketTest::WriteAll(peer, "more", 4); // a new edge reaches the poller, still held
   EXPECT_FALSE(NextPacket(queue, 0).has_value());
   // Nothing is written after this, so the release itself must get the receive tried again. It
   // then reads both writes at once, 4 + 4 bytes, which just fill `data`.
   FaultInjection::ReleaseHeld(Call::Receive, local);
   EXPECT_EQ(Expect(overlapped).bytes, 8u);
   EXPECT_EQ(std::string(data, 8), "heldmore");
}

// A receive posted on another thread is pending once the wait for its hold returns true.
TEST_F(SocketFaultInjectionTest, WaitForAHoldEndsOnceItTurnsACallAway)
{
   using std::chrono::milliseconds;
   SocketTest::WriteAll(peer, "x", 1);
   FaultInjection::Hold(Call::Receive, local);
   // The hold is set but has not turned a call away yet, so a wait of zero returns false.
   EXPECT_FALSE(FaultInjection::WaitUntilHolding(Call::Receive, local, milliseconds(0)));
   EXPECT_FALSE(FaultInjection::WaitUntilHolding(Call::Receive, peer, milliseconds(0)));
   char data[4] = {};
   Overlapped overlapped;
   std::uint32_t posted = 0;
   std::thread poster(
       [&] {
          posted = ReceiveAsync(local, WsaBuf{sizeof(data), data}, overlapped);
       });
   EXPECT_TRUE(FaultInjection::WaitUntilHolding(Call::Receive, local, milliseconds(30'000)));
   // `posted` is a plain integer written by the other thread, so it may be read only after the
   // join.
   poster.join();
   EXPECT_EQ(posted, kWSA_IO_PENDING);
   EXPECT_FALSE(NextPacket(queue, 0).has_value());
   FaultInjection::ReleaseHeld(Call::Receive, local);
   EXPECT_FALSE(FaultInjection::WaitUntilHolding(Call::Receive, local, milliseconds(0)));
   EXPECT_EQ(Expect(overlapped).bytes, 1u);
   EXPECT_EQ(data[0], 'x');
}

TEST_F(SocketFaultInjectionTest, HeldSendCompletesOnlyWhenReleased)
{
   FaultInjection::Hold(Call::Send, local);
   char data[] = "late";
   Overlapped first;
   Overlapped second;
   ASSERT_EQ(SendAsync(local, WsaBuf{4, data}, first), kWSA_IO_PENDING);
   ASSERT_EQ(SendAsync(local, WsaBuf{4, data}, second), kWSA_IO_PENDING);
   EXPECT_FALSE(NextPacket(queue, 0).has_value());
   // One release lets both sends out, and their packets come in posting order.
   FaultInjection::ReleaseHeld(Call::Send, local);
   EXPECT_EQ(Expect(first).bytes, 4u);
   EXPECT_EQ(Expect(second).bytes, 4u);
}

TEST_F(SocketFaultInjectionTest, RulesForAnotherSocketLeaveThisOneAlone)
{
   // The peer only writes here, so this receive rule is never used up; TearDown drops it.
   FaultInjection::FailNext(Call::Receive, ECONNRESET, peer);
   SocketTest::WriteAll(peer, "ok", 2);
   char data[4];
   Overlapped overlapped;
   EXPECT_EQ(ReceiveAsync(local, WsaBuf{sizeof(data), data}, overlapped), 0u);
   EXPECT_EQ(Expect(overlapped).bytes, 2u);
}

TEST(SocketFaultInjectionAccept, AcceptFailsWithTooManyFilesThenRecovers)
{
   FaultInjection::Reset();
   auto [listening, address] = SocketTest::Listener();
   const SocketHandle client = CreateStreamSocket();
   ASSERT_EQ(Connect(client, &address, sizeof(address)), 0u);
   // No socket is named, so the rule is not tied to the listener.
   FaultInjection::FailNext(Call::Accept, EMFILE);
   EXPECT_EQ(Accept(listening, nullptr, nullptr), kInvalidSocket);
   EXPECT_EQ(GetLastError(), kWSAEMFILE);
   // The connection was completed by the kernel and stayed in the listener's backlog through the
   // failed call, so this accept can still take it.
   const SocketHandle accepted = Accept(listening, nullptr, nullptr);
   EXPECT_NE(accepted, kInvalidSocket);
   CloseSocket(accepted);
   CloseSocket(client);
   CloseSocket(listening);
}

} // namespace
} // namespace Velmora::Platform

#endif
