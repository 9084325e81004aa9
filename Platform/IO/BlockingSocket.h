#pragma once

#include <Platform/IO/OverlappedSocket.h>

#include <cstdint>
#include <string>

namespace Velmora::Platform
{

// Blocking socket calls, IPv4 and IPv6 addresses and name resolution.
//
// Every call may be made from any thread on a handle the caller owns. Calls returning
// std::uint32_t return 0 or a Winsock-numbered error (also stored as the last error); calls
// returning a count return it, or -1 with the last error set.

// AF_INET as stored in a socket address.
inline constexpr std::uint16_t kAddressFamilyInet = 2;
// AF_INET6 as stored in a socket address.
inline constexpr std::uint16_t kAddressFamilyInet6 = 10;
// inet_addr's failure value, also the value of "255.255.255.255".
inline constexpr std::uint32_t kInaddrNone = 0xFFFFFFFFu;

// The 16-byte IPv4 socket address, laid out exactly as sockaddr_in: family, port (network
// byte order), address (network byte order), 8 bytes of zero padding.
struct SocketAddressIPv4
{
   std::uint16_t family = kAddressFamilyInet;
   std::uint16_t port = 0;
   std::uint32_t address = 0;
   std::uint8_t zero[8] = {};
};
static_assert(sizeof(SocketAddressIPv4) == 16);

// The 28-byte IPv6 socket address, laid out exactly as sockaddr_in6: family, port (network
// byte order), flow information, the 16 address bytes, scope id. Its port lies where the
// IPv4 address has its own, so code reading the port needs no family test.
struct SocketAddressIPv6
{
   std::uint16_t family = kAddressFamilyInet6;
   std::uint16_t port = 0;
   std::uint32_t flowInfo = 0;
   std::uint8_t address[16] = {};
   std::uint32_t scopeId = 0;
};
static_assert(sizeof(SocketAddressIPv6) == 28);

// Room for a socket address of either family.
inline constexpr std::uint32_t kMaxInternetAddressLength = sizeof(SocketAddressIPv6);

// The length of the IPv4 (16) or IPv6 (28) socket address at `address`, from its family; 0
// for any other family.
std::uint32_t InternetAddressLength(const void* address);

// A numeric IPv4 (dotted) or IPv6 address, the latter with or without square brackets
// ("::1", "[::1]", "::ffff:127.0.0.1"), into `address` (kMaxInternetAddressLength bytes) with
// `port` (host byte order). False, leaving `address` alone, for anything else: no look-up.
bool ParseNumericAddress(const char* text, std::uint16_t port, void* address);

// The socket address at `address` (`length` bytes) as text: "a.b.c.d:port" for IPv4,
// "[ipv6]:port" for IPv6 (an IPv4-mapped peer of a dual-stack socket reads
// "[::ffff:a.b.c.d]:port"), "unknown peer" when it is neither or shorter than its family's.
// With `withPort` false the address alone, without brackets.
std::string InternetAddressText(const void* address, std::uint32_t length, bool withPort = true);

// Creates a TCP stream socket of `family` (kAddressFamilyInet or kAddressFamilyInet6),
// blocking until it is associated with a completion queue. Returns the handle, owned by the
// caller, or kInvalidSocket with the last error.
SocketHandle CreateStreamSocket(std::uint16_t family);

// setsockopt(IPPROTO_IPV6, IPV6_V6ONLY): with `only` false an IPv6 socket bound to "::" also
// takes IPv4 connections, whose peers read as ::ffff:a.b.c.d.
std::uint32_t SetIPv6Only(SocketHandle socket, bool only);

// htons.
std::uint16_t HostToNetworkShort(std::uint16_t value);

// inet_addr: the dotted IPv4 text in network byte order, or kInaddrNone.
std::uint32_t ParseDottedAddress(const char* text);

// Resolves a host name to its first IPv4 address (getaddrinfo, AF_INET), network byte order.
// Returns 0 or a Winsock resolver error (WSAHOST_NOT_FOUND 11001, WSATRY_AGAIN 11002,
// WSANO_RECOVERY 11003, WSANO_DATA 11004).
std::uint32_t ResolveHostIPv4(const char* name, std::uint32_t& address);

// WSAStartup/WSACleanup: nothing needs starting on this platform, but the calls pair up as
// the original ones do. WinsockStartup returns 0, or WSAVERNOTSUPPORTED (10092) for a
// requested version below 2.0 (low byte the major version, as MAKEWORD(2, 2) = 0x0202).
std::uint32_t WinsockStartup(std::uint16_t version);
void WinsockCleanup();

// bind / listen / connect (connect blocks until connected or failed).
std::uint32_t Bind(SocketHandle socket, const void* address, std::uint32_t length);
std::uint32_t Listen(SocketHandle socket, int backlog);
std::uint32_t Connect(SocketHandle socket, const void* address, std::uint32_t length);

// recv(socket, buffer, size, 0): the bytes read, 0 at end of stream, or -1.
int Receive(SocketHandle socket, void* buffer, std::uint32_t size);
// send(socket, data, length, MSG_NOSIGNAL): the bytes sent (may be fewer), or -1.
int Send(SocketHandle socket, const void* data, std::uint32_t length);

// getsockname; `length` is in/out.
std::uint32_t GetSockName(SocketHandle socket, void* address, std::uint32_t* length);

// setsockopt(SOL_SOCKET, SO_RCVTIMEO) from milliseconds (0 = no time-out).
std::uint32_t SetReceiveTimeout(SocketHandle socket, std::uint32_t milliseconds);

} // namespace Velmora::Platform
