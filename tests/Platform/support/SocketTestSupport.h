#pragma once

// Helpers shared by the socket layer's tests: connected pairs over loopback TCP or
// socketpair, and pumping a completion queue on the test thread.

#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/CompletionQueue.h>
#include <Platform/IO/OverlappedSocket.h>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Platform::SocketTest
{

inline constexpr std::int64_t kPacketTimeoutMs = 10000;

// The next packet, or nothing after `timeoutMs`.
inline std::optional<CompletionPacket> NextPacket(CompletionQueue& queue,
                                                  std::int64_t timeoutMs = kPacketTimeoutMs)
{
   CompletionPacket packet;
   if (queue.Get(packet, timeoutMs))
   {
      return packet;
   }
   return std::nullopt;
}

// A listening loopback socket on an ephemeral port.
inline std::pair<SocketHandle, SocketAddressIPv4> Listener()
{
   const SocketHandle listening = CreateStreamSocket();
   EXPECT_NE(listening, kInvalidSocket);
   SocketAddressIPv4 address;
   address.address = ParseDottedAddress("127.0.0.1");
   EXPECT_EQ(Bind(listening, &address, sizeof(address)), 0u);
   EXPECT_EQ(Listen(listening, 16), 0u);
   std::uint32_t length = sizeof(address);
   EXPECT_EQ(GetSockName(listening, &address, &length), 0u);
   return {listening, address};
}

// A connected loopback TCP pair {client, accepted}; both blocking and unassociated.
inline std::pair<SocketHandle, SocketHandle> TcpPair()
{
   auto [listening, address] = Listener();
   const SocketHandle client = CreateStreamSocket();
   EXPECT_EQ(Connect(client, &address, sizeof(address)), 0u);
   const SocketHandle accepted = Accept(listening, nullptr, nullptr);
   EXPECT_NE(accepted, kInvalidSocket);
   EXPECT_EQ(CloseSocket(listening), 0u);
   return {client, accepted};
}

// A connected AF_UNIX stream pair; both blocking and unassociated.
inline std::pair<SocketHandle, SocketHandle> StreamPair()
{
   int fds[2] = {-1, -1};
   EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
   return {fds[0], fds[1]};
}

// Writes all of `length` bytes to a blocking socket.
inline void WriteAll(SocketHandle socket, const void* data, std::size_t length)
{
   const char* bytes = static_cast<const char*>(data);
   while (length > 0)
   {
      const int sent = Send(socket, bytes, static_cast<std::uint32_t>(length));
      ASSERT_GT(sent, 0);
      bytes += sent;
      length -= static_cast<std::size_t>(sent);
   }
}

// Reads `length` bytes from a blocking socket; fewer only at the end of the stream or an
// error. Returns what it read.
inline int ReadExactly(SocketHandle socket, void* data, std::size_t length)
{
   char* bytes = static_cast<char*>(data);
   std::size_t done = 0;
   while (done < length)
   {
      const int got = Receive(socket, bytes + done, static_cast<std::uint32_t>(length - done));
      if (got <= 0)
      {
         break;
      }
      done += static_cast<std::size_t>(got);
   }
   return static_cast<int>(done);
}

// Shrinks the kernel's send buffer so that a test can fill it quickly.
inline void SmallSendBuffer(SocketHandle socket)
{
   int size = 4096;
   ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
}

} // namespace Velmora::Platform::SocketTest
