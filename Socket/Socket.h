#pragma once

// Blocking sockets, IPv4 and IPv6 addresses and the Winsock start-up object: what the socket engine
// stands on to create, bind, listen and connect before a handle is handed on to the
// asynchronous side.

#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Win32/Exception.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Socket
{

// Keeps the socket library started for as long as the object lives; several holders may
// coexist (start-ups and clean-ups pair up). Any thread.
class CUsesWinsock
{
public:
   // Throws CWin32Exception("CUsesWinsock::CUsesWinsock()", error) if start-up fails.
   CUsesWinsock();
   ~CUsesWinsock();

   CUsesWinsock(const CUsesWinsock&) = delete;
   CUsesWinsock& operator=(const CUsesWinsock&) = delete;

private:
   std::uint16_t m_version = 0;
};

// An IPv4 or IPv6 socket address. An IPv4 address has exactly the layout of sockaddr_in in
// its first 16 bytes (family, port and address in network byte order, 8 bytes of padding),
// so it is usable wherever a socket address of that length is expected; an IPv6 one fills
// all 28 bytes as sockaddr_in6 (Platform::SocketAddressIPv6). The port field is in the same
// place for both. Bind, Connect and GetLength use the length of the family held.
class InternetAddress : public Platform::SocketAddressIPv4
{
public:
   // IPv4: `networkAddress` in network byte order (0 = any local address), `hostPort` in host
   // byte order.
   InternetAddress(std::uint32_t networkAddress, std::uint16_t hostPort);

   // IPv4: a dotted text is converted without a look-up; anything else (including
   // "255.255.255.255", which reads as the failure value) is resolved as a host name to its
   // first IPv4 address. Throws CSocket::Exception("InternetAddress::InternetAddress() -
   // gethostbyname", error) when the name cannot be resolved.
   InternetAddress(const std::wstring& hostName, std::uint16_t hostPort);

   // Either family from a socket address as accept or getsockname wrote it (`length` bytes);
   // nullopt when it is neither IPv4 nor IPv6 or too short.
   static std::optional<InternetAddress> FromSocketAddress(const void* address,
                                                           std::uint32_t length);

   // A numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "[::1]", "::" for any), no look-up;
   // nullopt for anything else.
   static std::optional<InternetAddress> FromNumericText(const std::string& text,
                                                         std::uint16_t port);

   bool IsIPv6() const { return family == Platform::kAddressFamilyInet6; }
   // 16 for IPv4, 28 for IPv6.
   std::uint32_t GetLength() const { return IsIPv6() ? sizeof(InternetAddress) : 16; }
   // Host byte order.
   std::uint16_t GetPort() const { return Platform::HostToNetworkShort(port); }
   // "a.b.c.d:port" or "[ipv6]:port"; without the port, the address alone ("::1").
   std::string ToText(bool withPort = true) const;

private:
   // The rest of an IPv6 address, reached through the socket address as a whole; zero for
   // IPv4.
   [[maybe_unused]] std::uint8_t m_ipv6Tail[12] = {};
};
static_assert(sizeof(InternetAddress) == sizeof(Platform::SocketAddressIPv6));

// Owns one socket handle and makes blocking calls on it; every failure throws
// CSocket::Exception. A handle still held at destruction is closed abortively (reset).
// One thread at a time per object.
class CSocket
{
public:
   using SocketHandle = Platform::SocketHandle;

   // A failed socket call: the Winsock error and its text, or a message with error 0.
   class Exception : public Win32::CWin32Exception
   {
   public:
      Exception(const std::wstring& where, std::uint32_t error);
      Exception(const std::wstring& where, const std::wstring& message);
   };

   CSocket() = default;
   // Takes ownership of `socket`; throws ("CSocket::CSocket()", WSAENOTSOCK) if invalid.
   explicit CSocket(SocketHandle socket);
   // Closes a held handle abortively; never throws (if the linger option cannot be set, the
   // handle is closed plainly).
   ~CSocket();

   CSocket(const CSocket&) = delete;
   CSocket& operator=(const CSocket&) = delete;

   // Closes the held handle abortively, if any, then takes `socket`.
   void Attach(SocketHandle socket);
   // Gives the handle up: returns it and holds none afterwards.
   SocketHandle Detach();
   SocketHandle GetSocket() const { return m_socket; }
   bool IsValid() const { return m_socket != Platform::kInvalidSocket; }

   // closesocket; after a failure the object still holds the handle.
   void Close();
   // Linger {on, 0 s}, then Close(): the connection is reset, unsent data discarded. If the
   // option cannot be set the socket is not closed.
   void AbortiveClose();
   // `how` is a Winsock direction: SD_RECEIVE 0, SD_SEND 1, SD_BOTH 2.
   void Shutdown(int how);
   void Listen(int backlog);
   void Bind(const InternetAddress& address);
   void Bind(const void* address, std::uint32_t length);
   // Blocks until connected or failed.
   void Connect(const InternetAddress& address);
   void Connect(const void* address, std::uint32_t length);
   // SO_RCVTIMEO in milliseconds.
   void SetReadTimeout(std::uint32_t milliseconds);
   // recv; `bytesRead` holds the result before it is tested. Throws "Connection closed by
   // remote host" when the peer has closed (bytesRead is then 0).
   void Read(void* buffer, std::uint32_t size, std::uint32_t& bytesRead);
   // send; returns the bytes sent, which may be fewer than `length`.
   std::uint32_t Write(const void* data, std::uint32_t length);
   // getsockname; `length` is in/out. Null arguments throw "Invalid arguments" without a
   // system call.
   void GetSockName(void* address, std::uint32_t* length);

private:
   SocketHandle m_socket = Platform::kInvalidSocket;
};

} // namespace Velmora::Socket
