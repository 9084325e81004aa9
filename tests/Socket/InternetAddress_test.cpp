// Addresses of either family: parsing and text, blocking sockets over the
// IPv6 loopback, and a listening server given an IPv6 or dual-stack address.

#include <Socket/Socket.h>

#include <Platform/System/Error.h>
#include <Socket/SocketServer.h>
#include <tests/Socket/support/EchoTestSupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

// Answers whether this machine can use ::1 by trying it: a stream socket of the IPv6 family must
// be created and then bound. Either failure gives false instead of an error, so the tests that
// call this can leave out their IPv6 part.
bool HasIPv6Loopback()
{
   const Platform::SocketHandle probe = Platform::CreateStreamSocket(Platform::kAddressFamilyInet6);
   if (probe == Platform::kInvalidSocket)
   {
      return false;
   }
   CSocket socket(probe);
   try
   {
      // Port 0 asks the system for a free port, so the probe cannot fail merely because some port
      // is taken.
      socket.Bind(*InternetAddress::FromNumericText("::1", 0));
      return true;
   }
   catch (const CSocket::Exception&)
   {
      return false;
   }
}

// A blocking client of host:port, of the address's family.
std::unique_ptr<CSocket> ConnectTo(const std::string& host, std::uint16_t port)
{
   // The result is dereferenced unchecked, so the host must be numeric text. A name such as
   // "localhost" gives nullopt.
   const InternetAddress address = *InternetAddress::FromNumericText(host, port);
   auto socket = std::make_unique<CSocket>(Platform::CreateStreamSocket(address.family));
   // A failed connect leaves as CSocket::Exception. The server test relies on this to see that a
   // connection was refused.
   socket->Connect(address);
   return socket;
}

// Whether host:port accepts a connection now; a failure other than a refusal
// fails the test.
bool Accepts(const std::string& host, std::uint16_t port)
{
   try
   {
      ConnectTo(host, port);
      return true;
   }
   catch (const CSocket::Exception& e)
   {
      EXPECT_EQ(e.GetError(), Platform::kWSAECONNREFUSED) << host << " port " << port;
      return false;
   }
}

// Asks the system which address the socket really has. This is how the tests learn the port chosen
// after a bind to port 0, or the one given to a connecting client.
InternetAddress LocalAddress(CSocket& socket)
{
   InternetAddress local(0, 0);
   // The length goes in as the room available. An InternetAddress has room for either family, so
   // the IPv4 value it starts with does not limit the answer.
   std::uint32_t length = sizeof local;
   socket.GetSockName(&local, &length);
   return local;
}

// Each row is parsed with port 5001 and then checked as text, as a length and as raw bytes.
// Different spellings of one address must come out in the same short form: "0:0:0:0:0:0:0:1" and
// "[::1]" both show as "[::1]:5001".
TEST(InternetAddressText, NumericTextOfEitherFamilyAndNothingElse)
{
   struct Row
   {
      const char* text;
      std::optional<std::string> shown; // nullopt: refused
      // 16 bytes for an IPv4 socket address and 28 for an IPv6 one. The 0 of the refused rows is
      // not compared, because the loop moves on before the length check.
      std::uint32_t length;
   };
   const Row rows[] = {
       {"127.0.0.1", "127.0.0.1:5001", 16},
       {"0.0.0.0", "0.0.0.0:5001", 16},
       {"::1", "[::1]:5001", 28},
       {"[::1]", "[::1]:5001", 28},
       {"0:0:0:0:0:0:0:1", "[::1]:5001", 28},
       {"::", "[::]:5001", 28},
       {"::ffff:10.1.2.3", "[::ffff:10.1.2.3]:5001", 28},
       {"fd00::2", "[fd00::2]:5001", 28},
       // Shorthands and names are not addresses here; nothing is looked up.
       {"10.1", std::nullopt, 0},
       {"localhost", std::nullopt, 0},
       {"[127.0.0.1]", std::nullopt, 0},
       {"[::1", std::nullopt, 0},
       {"::1]", std::nullopt, 0},
       {"1::2::3", std::nullopt, 0},
       {"", std::nullopt, 0},
   };
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.text);
      const std::optional<InternetAddress> address =
          InternetAddress::FromNumericText(row.text, 5001);
      // Comparing both optionals first also guards the dereference of row.shown below: once the
      // address is known to exist, so does the expected text.
      ASSERT_EQ(address.has_value(), row.shown.has_value());
      if (!address)
      {
         continue;
      }
      EXPECT_EQ(address->ToText(), *row.shown);
      EXPECT_EQ(address->GetLength(), row.length);
      EXPECT_EQ(address->IsIPv6(), row.length == 28);
      EXPECT_EQ(address->GetPort(), 5001);
      // The port bytes sit where both families keep them, in network order.
      unsigned char bytes[4];
      // Bytes 0 and 1 are skipped and bytes 2 and 3 hold the port. 5001 is 0x1389, so network
      // order puts 0x13 first and 0x89 second.
      std::memcpy(bytes, &*address, sizeof bytes);
      EXPECT_EQ(bytes[2], 0x13);
      EXPECT_EQ(bytes[3], 0x89);
   }
}

// The text function and the copying function must agree on what they accept: at least 16 bytes for
// IPv4, at least 28 for IPv6, no null pointer and no other family. One byte less, 15 or 27, is
// already refused.
TEST(InternetAddressText, SocketAddressesTooShortForTheirFamilyAreRefused)
{
   const InternetAddress ipv6 = *InternetAddress::FromNumericText("::1", 80);
   const InternetAddress ipv4(0, 80);
   struct Row
   {
      const void* address;
      std::uint32_t length;
      const char* text;
   };
   // Fourteen 16-bit values make 28 bytes, enough for either family, so only the family value can
   // be the reason for the refusal.
   const std::uint16_t unknownFamily[14] = {1};
   const Row rows[] = {
       {&ipv6, 28, "[::1]:80"},       {&ipv6, 27, "unknown peer"},
       {&ipv6, 16, "unknown peer"},   {&ipv4, 16, "0.0.0.0:80"},
       {&ipv4, 15, "unknown peer"},   {&ipv4, 0, "unknown peer"},
       {nullptr, 28, "unknown peer"}, {unknownFamily, 28, "unknown peer"},
   };
   for (const Row& row : rows)
   {
      SCOPED_TRACE(std::to_string(row.length) + " " + row.text);
      EXPECT_EQ(Platform::InternetAddressText(row.address, row.length), row.text);
      const std::optional<InternetAddress> copy =
          InternetAddress::FromSocketAddress(row.address, row.length);
      // The text "unknown peer" doubles as the mark of a refused row: no copy may exist exactly
      // where that text is expected.
      EXPECT_EQ(copy.has_value(), std::string(row.text) != "unknown peer");
      if (copy)
      {
         EXPECT_EQ(copy->ToText(), row.text);
      }
   }
}

TEST(InternetAddressSockets, BlockingSocketsBindConnectAndNameIPv6Addresses)
{
   if (!HasIPv6Loopback())
   {
      GTEST_SKIP() << "no ::1 on this machine";
   }
   CSocket listening(Platform::CreateStreamSocket(Platform::kAddressFamilyInet6));
   listening.Bind(*InternetAddress::FromNumericText("::1", 0));
   listening.Listen(5);
   const InternetAddress bound = LocalAddress(listening);
   ASSERT_TRUE(bound.IsIPv6());
   ASSERT_NE(bound.GetPort(), 0);
   EXPECT_EQ(bound.ToText(false), "::1");

   // One thread plays both sides. The blocking connect can finish before Accept is called because
   // the system completes it into the listening queue.
   const auto client = ConnectTo("::1", bound.GetPort());
   InternetAddress peer(0, 0);
   // In: the room in peer. Out: the size of the address written, which must be the 28 bytes of an
   // IPv6 address.
   std::uint32_t length = sizeof peer;
   CSocket accepted(Platform::Accept(listening.GetSocket(), &peer, &length));
   EXPECT_EQ(length, 28u);
   // Both texts include the port, so this ties the accepted connection to this very client and not
   // just to the same host.
   EXPECT_EQ(peer.ToText(), LocalAddress(*client).ToText());
   Fixture::WriteAll(*client, "six");
   EXPECT_EQ(Fixture::ReadExactly(accepted, 3), "six");
}

// Records the text of every accepted peer's address.
class AddressRecordingServer : public Fixture::RecordingEchoServer
{
public:
   using RecordingEchoServer::RecordingEchoServer;

   // Returns a copy made under the lock, so the caller can compare it while connections may still
   // be adding to the list.
   std::vector<std::string> Peers() const
   {
      std::lock_guard<std::mutex> lock(m_peersMutex);
      return m_peers;
   }

protected:
   // The address is stored before the base class handles the event, so whatever that handling sets
   // off finds the peer already listed. The inner block ends the lock first, so the base class
   // runs without it.
   void OnConnectionEstablished(CAsyncSocket* pSocket, CBuffer* pAddress) override
   {
      {
         std::lock_guard<std::mutex> lock(m_peersMutex);
         m_peers.push_back(Platform::InternetAddressText(pAddress->GetData(), pAddress->GetUsed()));
      }
      RecordingEchoServer::OnConnectionEstablished(pSocket, pAddress);
   }

private:
   mutable std::mutex m_peersMutex;
   std::vector<std::string> m_peers;
};

TEST(InternetAddressServer, ListensOnItsAddressAgainAfterAPauseAndNamesEachPeer)
{
   struct Row
   {
      const char* listen;
      const char* client;
      const char* refused; // nullptr: nothing to refuse
      bool mapped;         // the peer shows as an IPv4-mapped IPv6 address
   };
   const Row rows[] = {
       {"127.0.0.1", "127.0.0.1", "::1", false},
       {"::1", "::1", "127.0.0.1", false},
       {"::", "::1", nullptr, false},
       {"::", "127.0.0.1", nullptr, true},
   };
   const bool ipv6 = HasIPv6Loopback();
   for (const Row& row : rows)
   {
      SCOPED_TRACE(std::string(row.listen) + " from " + row.client);
      if (!ipv6 && std::string(row.listen) != "127.0.0.1")
      {
         continue;
      }
      // The system hands out free port numbers per family, so another
      // program may listen on the refused address with the server's port:
      // a connection accepted there is the server's if it is refused once
      // the server has paused; otherwise the row starts again with a new
      // server on a new port.
      for (int attempt = 1;; ++attempt)
      {
         Fixture::RunningEngine engine;
         AddressRecordingServer server(0, 0, engine.pool, engine.parts.sockets,
                                       engine.parts.buffers);
         server.SetListeningAddress(*InternetAddress::FromNumericText(row.listen, 0));
         EXPECT_EQ(server.GetListeningAddress().ToText(false),
                   InternetAddress::FromNumericText(row.listen, 0)->ToText(false));
         server.Start();
         server.StartAcceptingConnections();

         std::vector<std::string> expected;
         bool othersPort = false;
         for (int pass = 0; pass < 2 && !othersPort; ++pass)
         {
            const std::uint16_t port = server.GetListeningPort();
            const auto client = ConnectTo(row.client, port);
            const InternetAddress local = LocalAddress(*client);
            expected.push_back(row.mapped ? "[::ffff:" + local.ToText(false) +
                                                "]:" + std::to_string(local.GetPort())
                                          : local.ToText());
            ASSERT_TRUE(server.established.WaitFor(pass + 1));
            EXPECT_EQ(Fixture::RoundTrip(*client, "pass"), "pass");
            const bool reached = row.refused != nullptr && Accepts(row.refused, port);
            // A pause and a resume listen on the same address again, and
            // on the same port, which the server keeps while it is paused.
            server.StopAcceptingConnections();
            if (reached)
            {
               othersPort = Accepts(row.refused, port);
               EXPECT_TRUE(othersPort) << row.refused << " reached the server";
            }
            server.StartAcceptingConnections();
         }
         if (!othersPort)
         {
            EXPECT_EQ(server.Peers(), expected);
         }
         server.WaitForShutdownToComplete();
         EXPECT_TRUE(server.WaitForAllReleased(10000));
         engine.pool.Stop();
         EXPECT_TRUE(server.ErrorTexts().empty());
         if (!othersPort)
         {
            break;
         }
         ASSERT_LT(attempt, 5) << "other programs listen on " << row.refused
                               << " with every port the system gave";
      }
   }
}

} // namespace
} // namespace Velmora::Socket
