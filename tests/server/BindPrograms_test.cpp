// kelvane's --bind over real loopback sockets of both families: what each
// address accepts and refuses, how IPv6 peers are traced, and bad addresses.

#include <tests/server/support/ProgramTestSupport.h>

#include <Platform/IO/BlockingSocket.h>
#include <Platform/System/Error.h>
#include <Socket/Socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Velmora::Kelvane::ProgramFixture
{
namespace
{

// Whether this machine has the IPv6 loopback address (a container may not).
bool HasIPv6Loopback()
{
   const auto address = Socket::InternetAddress::FromNumericText("::1", 0);
   const Platform::SocketHandle probe = Platform::CreateStreamSocket(address->family);
   if (probe == Platform::kInvalidSocket)
   {
      return false;
   }
   Socket::CSocket socket(probe);
   try
   {
      socket.Bind(*address);
      return true;
   }
   catch (const Socket::CSocket::Exception&)
   {
      return false;
   }
}

// `socket` becomes a plain TCP connection to `host`:`port`; throws
// CSocket::Exception when it is refused. The connection is never given a TLS
// handshake.
void ConnectTo(Socket::CSocket& socket, const std::string& host, std::uint16_t port)
{
   const auto address = Socket::InternetAddress::FromNumericText(host, port);
   socket.Attach(Platform::CreateStreamSocket(address->family));
   socket.Connect(*address);
}

// Whether a plain TCP connection to `host`:`port` is accepted now; a failure
// other than a refusal fails the test.
bool Accepts(const std::string& host, std::uint16_t port)
{
   try
   {
      Socket::CSocket probe;
      ConnectTo(probe, host, port);
      return true;
   }
   catch (const Socket::CSocket::Exception& e)
   {
      EXPECT_EQ(e.GetError(), Platform::kWSAECONNREFUSED) << host << " port " << port;
      return false;
   }
}

// The text the server traces for the peer of `socket` (a connection from
// this process): this end's own address.
std::string OwnAddressText(Socket::CSocket& socket, bool seenAsMapped)
{
   Socket::InternetAddress local(0, 0);
   std::uint32_t length = sizeof local;
   socket.GetSockName(&local, &length);
   if (seenAsMapped)
   {
      // A dual-stack listener sees an IPv4 client as an IPv4-mapped IPv6 address.
      return "[::ffff:" + local.ToText(false) + "]:" + std::to_string(local.GetPort());
   }
   return local.ToText();
}

struct BindRow
{
   std::string bind;   // empty: no --bind
   std::string client; // the address the clients connect from and to
   bool mapped;        // the server sees the client as ::ffff:a.b.c.d
   std::vector<std::string> refused;
   std::string traced; // the end of the accepting line after the ports
};

class BindProgramsTest : public ProgramsTest
{
protected:
   // The row's server, controllable and refusing the other addresses: it
   // traces its address, echoes its clients on both ports, resets one that
   // never starts its handshake, naming it by the address it saw, and shuts
   // down.
   void ExpectServed(const BindRow& row, Server& server)
   {
      const std::string accepting = std::string(kAccepting) + std::to_string(server.ports[0]) +
                                    " and " + std::to_string(server.ports[1]) + row.traced + "\n";
      EXPECT_NE(server.process->Output().find(accepting), std::string::npos)
          << server.process->Output();

      const std::string host = row.client == "::1" ? "[::1]" : row.client;
      const std::string message = Hex(Framed("over " + row.client));
      EXPECT_EQ(Peer({"echo", host + ":" + std::to_string(server.ports[0]), "nocert", message}),
                "ok");
      EXPECT_EQ(Peer({"echo", host + ":" + std::to_string(server.ports[1]), "cert", message}),
                "ok");

      Socket::CSocket stalled;
      ConnectTo(stalled, row.client, server.ports[0]);
      const std::string line =
          ": Handshake time-out - " + OwnAddressText(stalled, row.mapped) + "\n";
      EXPECT_TRUE(server.process->WaitForOutput(line, 0, 20s)) << line << server.process->Output();

      EXPECT_EQ(ShutDown(server), 0) << server.process->Output();
   }
};

TEST_F(BindProgramsTest, EachAddressEchoesItsClientsTracesTheirAddressAndRefusesOthers)
{
   const BindRow rows[] = {
       {"", "127.0.0.1", false, {"::1"}, ""},
       {"127.0.0.1", "127.0.0.1", false, {"127.0.0.2", "::1"}, " at 127.0.0.1"},
       {"::1", "::1", false, {"127.0.0.1"}, " at ::1"},
       {"[::1]", "::1", false, {"127.0.0.1"}, " at ::1"},
       {"::", "::1", false, {}, " at ::"},
       {"::", "127.0.0.1", true, {}, " at ::"},
   };
   const bool ipv6 = HasIPv6Loopback();
   for (const BindRow& row : rows)
   {
      SCOPED_TRACE("--bind " + row.bind + ", client " + row.client);
      if (!ipv6 && (row.bind.find(':') != std::string::npos || row.client == "::1"))
      {
         continue;
      }
      std::vector<std::string> options = {"--handshake-timeout", "1"};
      if (!row.bind.empty())
      {
         options.insert(options.end(), {"--bind", row.bind});
      }
      // The system gives the server free ports of its own address only: an
      // IPv4 and an IPv6 listener may share a port number, so another
      // program may listen on one of the other addresses with the server's
      // port. A connection accepted there is the server's only if it is
      // refused once the server has gone; otherwise the row starts again
      // on new ports.
      for (int attempt = 1;; ++attempt)
      {
         Server server = StartServer(options);
         ASSERT_TRUE(WaitUntilControllable(server));
         std::vector<std::pair<std::string, std::uint16_t>> accepted;
         for (const std::string& other : row.refused)
         {
            for (const std::uint16_t port : server.ports)
            {
               if (Accepts(other, port))
               {
                  accepted.emplace_back(other, port);
               }
            }
         }
         if (accepted.empty())
         {
            ExpectServed(row, server);
            break;
         }
         EXPECT_EQ(ShutDown(server), 0) << server.process->Output();
         bool othersOnly = true;
         for (const auto& [other, port] : accepted)
         {
            if (!Accepts(other, port))
            {
               ADD_FAILURE() << other << " port " << port << " accepted a connection";
               othersOnly = false;
            }
         }
         if (!othersOnly)
         {
            break;
         }
         ASSERT_LT(attempt, 5) << "other programs listen on the other addresses of every port "
                                  "pair the system gave";
      }
   }
}

TEST_F(BindProgramsTest, AnAddressThatIsNotNumericIsAUsageErrorAndStartsNothing)
{
   for (const char* bad :
        {"localhost", "127.0.0.256", "1.2.3", "::g", "[::1", "::1]", "", "127.0.0.1:5001"})
   {
      SCOPED_TRACE(bad);
      Server server = StartServer({"--bind", bad}, {}, {}, true);
      EXPECT_EQ(server.process->WaitForExit(), 2);
      EXPECT_EQ(server.process->Errors(), "kelvane: Invalid --bind \"" + std::string(bad) +
                                              "\": expected an IPv4 or IPv6 address, as "
                                              "127.0.0.1, ::1 or ::\n");
      EXPECT_EQ(server.process->Output(), "");
      EXPECT_FALSE(fs::exists(server.log));
   }
}

TEST_F(BindProgramsTest, AnAddressOfAnotherMachineIsAFailedStart)
{
   // A documentation address (TEST-NET-2): binding to it fails at once; no
   // packet is sent anywhere.
   Server server = StartServer({"--bind", "198.51.100.7"}, {}, {}, true);
   EXPECT_EQ(server.process->WaitForExit(), 1);
   EXPECT_NE(server.process->Errors().find("kelvane: cannot start: cannot listen on 198.51.100.7 "
                                           "(Cannot assign requested address) - give an address "
                                           "of this machine with --bind\n"),
             std::string::npos)
       << server.process->Errors();
   EXPECT_NE(server.process->Output().find("Exception: CSocket::Bind() - Cannot assign requested "
                                           "address"),
             std::string::npos)
       << server.process->Output();
}

} // namespace
} // namespace Velmora::Kelvane::ProgramFixture
