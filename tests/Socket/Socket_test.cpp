/*
 * Tests InternetAddress and CSocket against real loopback connections, without mocks. The address
 * tests compare raw bytes, since the object is handed to the socket calls as a plain IPv4 address
 * structure. The socket tests provoke failures and check the place, text and error number that the
 * exception carries, catching it through Thrown. Connection tests start from a Listening, connect
 * a client to its address and then accept the other end, all on one thread.
 */
#include <Socket/Socket.h>

#include <Platform/System/Error.h>
#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace Velmora::Socket
{
namespace
{

using Platform::kInvalidSocket;

// Runs `action`, which must throw CSocket::Exception, and returns it.
CSocket::Exception Thrown(const std::function<void()>& action)
{
   try
   {
      action();
   }
   catch (const CSocket::Exception& e)
   {
      return e;
   }
   // ADD_FAILURE records the failure without leaving the function, so an exception with empty
   // texts is returned and the caller's own checks then run on it.
   ADD_FAILURE() << "no CSocket::Exception";
   return CSocket::Exception(L"", L"");
}

InternetAddress Loopback(std::uint16_t port = 0)
{
   // Port 0 asks the system to pick a free port, so tests don't depend on a fixed one being
   // available.
   return InternetAddress(L"127.0.0.1", port);
}

// A listening socket on an ephemeral loopback port, and that port's address.
struct Listening
{
   // The order matters: the port is chosen by Bind, so GetSockName can only report it afterwards.
   // The length goes in as the size of the buffer.
   Listening() : socket(Platform::CreateStreamSocket())
   {
      socket.Bind(Loopback());
      socket.Listen(5);
      std::uint32_t length = sizeof(address);
      socket.GetSockName(&address, &length);
   }

   // Blocks until a connection is pending. A client can finish Connect before this is called
   // because the system queues the connection on the listening socket. The returned CSocket owns
   // the new handle.
   CSocket Accept() { return CSocket(Platform::Accept(socket.GetSocket(), nullptr, nullptr)); }

   CSocket socket;
   InternetAddress address{0, 0};
};

TEST(InternetAddress, HasTheLayoutOfAnIPv4SocketAddress)
{
   // 5001 is 0x1389, so in network order the high byte 0x13 comes first, at offset 2, followed by
   // 0x89. Address and padding fill the remaining twelve bytes with zeros.
   const InternetAddress any(0, 5001);
   unsigned char bytes[16];
   std::memcpy(bytes, &any, sizeof(bytes));
   EXPECT_EQ(bytes[0] | bytes[1] << 8, Platform::kAddressFamilyInet); // host-order family
   EXPECT_EQ(bytes[2], 0x13);
   EXPECT_EQ(bytes[3], 0x89);
   for (std::size_t i = 4; i < 16; ++i)
   {
      EXPECT_EQ(bytes[i], 0) << i;
   }
}

TEST(InternetAddress, DottedTextNeedsNoLookUpAndNamesResolve)
{
   struct Row
   {
      const wchar_t* name;
      unsigned char expected[4];
   };
   const Row rows[] = {
       {L"10.1.2.3", {10, 1, 2, 3}},
       {L"127.0.0.1", {127, 0, 0, 1}},
       // The failure value of the dotted conversion: goes on to the name look-up, which
       // gives the same address back.
       {L"255.255.255.255", {255, 255, 255, 255}},
       {L"localhost", {127, 0, 0, 1}},
   };
   for (const Row& row : rows)
   {
      const InternetAddress address(row.name, 80);
      unsigned char bytes[4];
      // Copying the bytes out compares them in network order, as written in the text, whatever the
      // host's byte order.
      std::memcpy(bytes, &address.address, 4);
      EXPECT_EQ(std::memcmp(bytes, row.expected, 4), 0) << std::string(row.name, row.name + 1);
      EXPECT_EQ(address.port, Platform::HostToNetworkShort(80));
   }
}

TEST(InternetAddress, UnresolvableNameThrows)
{
   // An empty name is refused by the resolver without any network traffic.
   const CSocket::Exception e = Thrown([] { InternetAddress(L"", 1); });
   EXPECT_EQ(e.Where(), L"InternetAddress::InternetAddress() - gethostbyname");
   EXPECT_NE(e.GetError(), 0u);
}

TEST(CSocket, InvalidHandleThrowsNotASocket)
{
   // The constructor itself must throw.
   const CSocket::Exception e = Thrown([] { CSocket socket(kInvalidSocket); });
   EXPECT_EQ(e.Where(), L"CSocket::CSocket()");
   EXPECT_EQ(e.GetError(), Platform::kWSAENOTSOCK);
   EXPECT_EQ(e.Message(), Win32::GetLastErrorMessage(Platform::kWSAENOTSOCK));
}

TEST(CSocket, MisuseThrowsMessagesWithErrorZero)
{
   CSocket socket(Platform::CreateStreamSocket());
   std::uint32_t length = 16;
   InternetAddress address(0, 0);
   // Each call leaves out one of the two pointers. The expected error is 0 because the arguments
   // are refused without any system error to report.
   for (auto call : {std::function<void()>([&] { socket.GetSockName(nullptr, &length); }),
                     std::function<void()>([&] { socket.GetSockName(&address, nullptr); })})
   {
      const CSocket::Exception e = Thrown(call);
      EXPECT_EQ(e.Where(), L"CSocket::GetSockName()");
      EXPECT_EQ(e.Message(), L"Invalid arguments");
      EXPECT_EQ(e.GetError(), 0u);
   }
}

TEST(CSocket, FailingCallsThrowTheirWhereTextAndWinsockError)
{
   Listening listening;
   CSocket second(Platform::CreateStreamSocket());
   // The listening socket still holds this port, so a second bind to the same address must fail.
   CSocket::Exception e = Thrown([&] { second.Bind(listening.address); });
   EXPECT_EQ(e.Where(), L"CSocket::Bind()");
   EXPECT_EQ(e.GetError(), Platform::kWSAEADDRINUSE);

   // A port nobody listens on any more: the one just released.
   InternetAddress closed(0, 0);
   {
      // Leaving the inner scope destroys the listener, while the copied address survives to be
      // used for the refused connections below.
      Listening gone;
      closed = gone.address;
   }
   CSocket client(Platform::CreateStreamSocket());
   e = Thrown([&] { client.Connect(closed); });
   EXPECT_EQ(e.Where(), L"CSocket::Connect()");
   EXPECT_EQ(e.GetError(), Platform::kWSAECONNREFUSED);
   CSocket other(Platform::CreateStreamSocket());
   // This overload takes a pointer and a length, and reports a different place text from the one
   // above; texts are compared literally, spelling and spaces included.
   e = Thrown([&] { other.Connect(&closed, sizeof(closed)); });
   EXPECT_EQ(e.Where(), L"CSocket::Conect()");

   // 9 is none of the shutdown directions (receive, send, both), hence the invalid argument error.
   e = Thrown([&] { client.Shutdown(9); });
   EXPECT_EQ(e.Where(), L" CSocket::Shutdown()");
   EXPECT_EQ(e.GetError(), Platform::kWSAEINVAL);
}

TEST(CSocket, ReadAfterGracefulCloseThrowsConnectionClosed)
{
   Listening listening;
   CSocket client(Platform::CreateStreamSocket());
   client.Connect(listening.address);
   CSocket server = listening.Accept();
   EXPECT_EQ(client.Write("hi", 2), 2u);
   char data[8];
   // Starts at a value that no read into this 8-byte buffer can give, so the check for 2 proves
   // that Read stored the count.
   std::uint32_t bytesRead = 99;
   server.Read(data, sizeof(data), bytesRead);
   EXPECT_EQ(bytesRead, 2u);

   client.Close();
   EXPECT_FALSE(client.IsValid());
   const CSocket::Exception e = Thrown([&] { server.Read(data, sizeof(data), bytesRead); });
   EXPECT_EQ(e.Where(), L"CSocket::Read()");
   EXPECT_EQ(e.Message(), L"Connection closed by remote host");
   EXPECT_EQ(e.GetError(), 0u);
   // The count was 2 after the first read, so 0 here shows that Read overwrites it even when it
   // throws.
   EXPECT_EQ(bytesRead, 0u);
}

TEST(CSocket, DestructionResetsAConnectionButNotAfterDetach)
{
   Listening listening;
   // Declared outside the block so that it outlives the client, whose destruction is what the test
   // observes.
   CSocket server;
   {
      CSocket client(Platform::CreateStreamSocket());
      client.Connect(listening.address);
      // Detach takes the handle from the temporary CSocket; otherwise its destructor would end the
      // connection before the server could use it.
      server.Attach(listening.Accept().Detach());
   }
   char data[4];
   std::uint32_t bytesRead = 0;
   // The client went out of scope without Close, so the peer sees a reset instead of the graceful
   // end that Close gives in the previous test.
   CSocket::Exception e = Thrown([&] { server.Read(data, sizeof(data), bytesRead); });
   EXPECT_EQ(e.GetError(), Platform::kWSAECONNRESET);

   Platform::SocketHandle kept = kInvalidSocket;
   CSocket peer;
   {
      CSocket client(Platform::CreateStreamSocket());
      client.Connect(listening.address);
      peer.Attach(listening.Accept().Detach());
      kept = client.Detach();
      EXPECT_FALSE(client.IsValid());
   }
   // After Detach nobody closes the handle automatically, so a new CSocket takes it over; the
   // successful write and read show that the connection survived the client's destructor.
   CSocket owner(kept);
   EXPECT_EQ(owner.Write("ok", 2), 2u) << "a detached handle stays open";
   peer.Read(data, sizeof(data), bytesRead);
   EXPECT_EQ(bytesRead, 2u);
}

TEST(CSocket, ReadTimeoutEndsABlockingRead)
{
   Listening listening;
   CSocket client(Platform::CreateStreamSocket());
   client.Connect(listening.address);
   CSocket server = listening.Accept();
   // The client stays open and sends nothing, so only the 20 ms limit can end the read. It
   // surfaces as "would block", not as a closed connection.
   server.SetReadTimeout(20);
   char data[4];
   std::uint32_t bytesRead = 0;
   const CSocket::Exception e = Thrown([&] { server.Read(data, sizeof(data), bytesRead); });
   EXPECT_EQ(e.Where(), L"CSocket::Read()");
   EXPECT_EQ(e.GetError(), Platform::kWSAEWOULDBLOCK);
}

TEST(CUsesWinsock, HoldersNest)
{
   CUsesWinsock first;
   {
      // The inner holder is released before the socket is created, which shows that its release
      // does not end the use held by the outer one.
      CUsesWinsock second;
   }
   CSocket socket(Platform::CreateStreamSocket());
   EXPECT_TRUE(socket.IsValid());
}

} // namespace
} // namespace Velmora::Socket
