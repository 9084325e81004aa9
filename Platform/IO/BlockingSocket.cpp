/*
 * Wraps the system's blocking socket, address and resolver calls and reports their failures with
 * Winsock numbers. Socket operations go through GetSocketCalls, and a failing one has its errno
 * translated and stored as the thread's last error. Addresses pass as untyped bytes: the family
 * field at their start tells IPv4 from IPv6, and memcpy moves them to and from the system's
 * structures.
 */
#include <Platform/IO/BlockingSocket.h>

#include <Platform/IO/SocketCalls.h>
#include <Platform/System/Error.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace Velmora::Platform
{

// The header's structures reach the system as raw bytes, so a difference in size, offset or
// constant must stop the build instead of producing a wrong port or address at run time.
static_assert(sizeof(SocketAddressIPv4) == sizeof(sockaddr_in));
static_assert(offsetof(SocketAddressIPv4, family) == offsetof(sockaddr_in, sin_family));
static_assert(offsetof(SocketAddressIPv4, port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(SocketAddressIPv4, address) == offsetof(sockaddr_in, sin_addr));
static_assert(kAddressFamilyInet == AF_INET);
static_assert(kInaddrNone == INADDR_NONE);
static_assert(sizeof(SocketAddressIPv6) == sizeof(sockaddr_in6));
static_assert(offsetof(SocketAddressIPv6, family) == offsetof(sockaddr_in6, sin6_family));
static_assert(offsetof(SocketAddressIPv6, port) == offsetof(sockaddr_in6, sin6_port));
static_assert(offsetof(SocketAddressIPv6, flowInfo) == offsetof(sockaddr_in6, sin6_flowinfo));
static_assert(offsetof(SocketAddressIPv6, address) == offsetof(sockaddr_in6, sin6_addr));
static_assert(offsetof(SocketAddressIPv6, scopeId) == offsetof(sockaddr_in6, sin6_scope_id));
static_assert(kAddressFamilyInet6 == AF_INET6);

namespace
{

std::uint32_t FailWithErrno()
{
   // errno is read before anything else here, since a later call may overwrite it.
   const std::uint32_t error = WinsockErrorFromErrno(errno);
   SetLastError(error);
   return error;
}

std::uint32_t Fail(std::uint32_t error)
{
   SetLastError(error);
   return error;
}

// getaddrinfo has its own result codes, which are not errno values. EAI_SYSTEM is the exception:
// the reason is then in errno, so this must run before another call can change it.
std::uint32_t ResolverError(int result)
{
   switch (result)
   {
   case EAI_NONAME:
      return kWSAHOST_NOT_FOUND;
   case EAI_AGAIN:
      return kWSATRY_AGAIN;
   case EAI_NODATA:
   case EAI_ADDRFAMILY:
      return kWSANO_DATA;
   case EAI_MEMORY:
      return kWSAENOBUFS;
   case EAI_SYSTEM:
      return WinsockErrorFromErrno(errno);
   default:
      return kWSANO_RECOVERY;
   }
}

} // namespace

std::uint16_t HostToNetworkShort(std::uint16_t value)
{
   return htons(value);
}

std::uint32_t ParseDottedAddress(const char* text)
{
   return text == nullptr ? kInaddrNone : ::inet_addr(text);
}

std::uint32_t ResolveHostIPv4(const char* name, std::uint32_t& address)
{
   if (name == nullptr)
   {
      return Fail(kWSAEFAULT);
   }
   addrinfo hints{};
   hints.ai_family = AF_INET;
   // Naming one socket type keeps the list from repeating an address for each type.
   hints.ai_socktype = SOCK_STREAM;
   addrinfo* list = nullptr;
   const int result = ::getaddrinfo(name, nullptr, &hints, &list);
   if (result != 0)
   {
      return Fail(ResolverError(result));
   }
   // Stands when no entry fits; `address` is then left unchanged.
   std::uint32_t error = kWSANO_DATA;
   for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
   {
      if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in))
      {
         sockaddr_in found{};
         std::memcpy(&found, entry->ai_addr, sizeof(found));
         address = found.sin_addr.s_addr;
         error = 0;
         break;
      }
   }
   ::freeaddrinfo(list);
   return error == 0 ? 0 : Fail(error);
}

std::uint32_t InternetAddressLength(const void* address)
{
   std::uint16_t family = 0;
   // The caller must provide at least two readable bytes. Copying them allows any alignment.
   std::memcpy(&family, address, sizeof family);
   switch (family)
   {
   case AF_INET:
      return sizeof(sockaddr_in);
   case AF_INET6:
      return sizeof(sockaddr_in6);
   default:
      return 0;
   }
}

bool ParseNumericAddress(const char* text, std::uint16_t port, void* address)
{
   if (text == nullptr)
   {
      return false;
   }
   sockaddr_in ipv4{};
   if (::inet_pton(AF_INET, text, &ipv4.sin_addr) == 1)
   {
      ipv4.sin_family = AF_INET;
      ipv4.sin_port = htons(port);
      std::memcpy(address, &ipv4, sizeof ipv4);
      return true;
   }
   std::string bare(text);
   // The size test keeps a lone "[" or "]" from being cut as a pair; "[]" becomes empty text,
   // which inet_pton refuses.
   if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
   {
      bare = bare.substr(1, bare.size() - 2);
   }
   sockaddr_in6 ipv6{};
   if (::inet_pton(AF_INET6, bare.c_str(), &ipv6.sin6_addr) == 1)
   {
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_port = htons(port);
      std::memcpy(address, &ipv6, sizeof ipv6);
      return true;
   }
   return false;
}

std::string InternetAddressText(const void* address, std::uint32_t length, bool withPort)
{
   // The family is read only when its two bytes are there. The next test then wants the whole
   // structure: an IPv6 family with a length of 16 falls short of 28 and gives "unknown peer".
   const std::uint32_t needed =
       address != nullptr && length >= sizeof(std::uint16_t) ? InternetAddressLength(address) : 0;
   if (needed == 0 || length < needed)
   {
      return "unknown peer";
   }
   char text[INET6_ADDRSTRLEN] = {};
   std::uint16_t port = 0;
   // `needed` is 16 or 28 by now, so the size stands for the family.
   if (needed == sizeof(sockaddr_in))
   {
      sockaddr_in ipv4{};
      std::memcpy(&ipv4, address, sizeof ipv4);
      ::inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
      port = ntohs(ipv4.sin_port);
      return withPort ? std::string(text) + ":" + std::to_string(port) : std::string(text);
   }
   sockaddr_in6 ipv6{};
   std::memcpy(&ipv6, address, sizeof ipv6);
   ::inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text);
   port = ntohs(ipv6.sin6_port);
   return withPort ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text);
}

SocketHandle CreateStreamSocket(std::uint16_t family)
{
   // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
   // could inherit the socket.
   const int fd = GetSocketCalls().socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0)
   {
      FailWithErrno();
      return kInvalidSocket;
   }
   return fd;
}

// Must be called before Bind, as the system refuses to change this option on a bound socket.
std::uint32_t SetIPv6Only(SocketHandle socket, bool only)
{
   const int value = only ? 1 : 0;
   return GetSocketCalls().setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0
              ? 0
              : FailWithErrno();
}

std::uint32_t WinsockStartup(std::uint16_t version)
{
   // Low byte major, high byte minor, as MAKEWORD builds it.
   if ((version & 0xFF) < 2)
   {
      return kWSAVERNOTSUPPORTED;
   }
   return 0;
}

void WinsockCleanup() {}

std::uint32_t Bind(SocketHandle socket, const void* address, std::uint32_t length)
{
   return GetSocketCalls().bind(socket, address, length) == 0 ? 0 : FailWithErrno();
}

std::uint32_t Listen(SocketHandle socket, int backlog)
{
   return GetSocketCalls().listen(socket, backlog) == 0 ? 0 : FailWithErrno();
}

std::uint32_t Connect(SocketHandle socket, const void* address, std::uint32_t length)
{
   return GetSocketCalls().connect(socket, address, length) == 0 ? 0 : FailWithErrno();
}

// A signal that arrives before any data ends recv with EINTR, and nothing is lost by calling
// again. An expired receive time-out is not retried: it returns -1 with the last error set.
int Receive(SocketHandle socket, void* buffer, std::uint32_t size)
{
   for (;;)
   {
      const long result = GetSocketCalls().recv(socket, buffer, size, 0);
      if (result >= 0)
      {
         return static_cast<int>(result);
      }
      if (errno != EINTR)
      {
         FailWithErrno();
         return -1;
      }
   }
}

int Send(SocketHandle socket, const void* data, std::uint32_t length)
{
   for (;;)
   {
      // MSG_NOSIGNAL makes a connection closed by the peer an error return here, where SIGPIPE
      // would by default end the process. After a short count the caller has to send the rest
      // itself.
      const long result = GetSocketCalls().send(socket, data, length, MSG_NOSIGNAL);
      if (result >= 0)
      {
         return static_cast<int>(result);
      }
      if (errno != EINTR)
      {
         FailWithErrno();
         return -1;
      }
   }
}

std::uint32_t GetSockName(SocketHandle socket, void* address, std::uint32_t* length)
{
   // On entry `length` is the room at `address`, on return the address's real size, which is
   // larger than the room if the address was cut.
   return GetSocketCalls().getsockname(socket, address, length) == 0 ? 0 : FailWithErrno();
}

std::uint32_t SetReceiveTimeout(SocketHandle socket, std::uint32_t milliseconds)
{
   timeval timeout{};
   timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
   // The remainder keeps tv_usec below one million, as the system requires: 1500 ms becomes 1 s
   // and 500000 µs.
   timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
   return GetSocketCalls().setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) ==
                  0
              ? 0
              : FailWithErrno();
}

} // namespace Velmora::Platform
