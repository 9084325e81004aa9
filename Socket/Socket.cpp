#include <Socket/Socket.h>

#include <Platform/System/Error.h>
#include <Win32/Utils.h>

#include <cstring>

namespace Velmora::Socket
{

namespace
{

constexpr std::uint16_t kWinsockVersion = 0x0202;

} // namespace

CUsesWinsock::CUsesWinsock() : m_version(kWinsockVersion)
{
   const std::uint32_t error = Platform::WinsockStartup(m_version);
   if (error != 0)
   {
      // Throwing here means the destructor never runs, so a failed start-up is not paired with a
      // clean-up.
      throw Win32::CWin32Exception(L"CUsesWinsock::CUsesWinsock()", error);
   }
}

CUsesWinsock::~CUsesWinsock()
{
   Platform::WinsockCleanup();
}

InternetAddress::InternetAddress(std::uint32_t networkAddress, std::uint16_t hostPort)
{
   family = Platform::kAddressFamilyInet;
   port = Platform::HostToNetworkShort(hostPort);
   address = networkAddress;
}

InternetAddress::InternetAddress(const std::wstring& hostName, std::uint16_t hostPort)
{
   family = Platform::kAddressFamilyInet;
   port = Platform::HostToNetworkShort(hostPort);
   const std::string name = Win32::ToNarrowString(hostName);
   address = Platform::ParseDottedAddress(name.c_str());
   if (address == Platform::kInaddrNone)
   {
      const std::uint32_t error = Platform::ResolveHostIPv4(name.c_str(), address);
      if (error != 0)
      {
         throw CSocket::Exception(L"InternetAddress::InternetAddress() - gethostbyname", error);
      }
   }
}

std::optional<InternetAddress> InternetAddress::FromSocketAddress(const void* address,
                                                                  std::uint32_t length)
{
   // The family field must be readable before the length it implies can be asked for.
   if (address == nullptr || length < sizeof(std::uint16_t))
   {
      return std::nullopt;
   }
   const std::uint32_t needed = Platform::InternetAddressLength(address);
   if (needed == 0 || length < needed)
   {
      return std::nullopt;
   }
   InternetAddress result(0, 0);
   // Copies only what the family needs: 16 bytes for IPv4, so the zeroed tail stays zero even when
   // the caller's buffer is larger.
   std::memcpy(static_cast<void*>(&result), address, needed);
   return result;
}

std::optional<InternetAddress> InternetAddress::FromNumericText(const std::string& text,
                                                                std::uint16_t port)
{
   Platform::SocketAddressIPv6 parsed;
   if (!Platform::ParseNumericAddress(text.c_str(), port, &parsed))
   {
      return std::nullopt;
   }
   // The IPv6-sized structure holds either family, so its full size passes the length check for
   // both.
   return FromSocketAddress(&parsed, sizeof parsed);
}

std::string InternetAddress::ToText(bool withPort) const
{
   return Platform::InternetAddressText(this, GetLength(), withPort);
}

CSocket::Exception::Exception(const std::wstring& where, std::uint32_t error)
    : CWin32Exception(where, error)
{
}

CSocket::Exception::Exception(const std::wstring& where, const std::wstring& message)
    : CWin32Exception(where, message)
{
}

CSocket::CSocket(SocketHandle socket) : m_socket(socket)
{
   if (socket == Platform::kInvalidSocket)
   {
      throw Exception(L"CSocket::CSocket()", Platform::kWSAENOTSOCK);
   }
}

CSocket::~CSocket()
{
   if (!IsValid())
   {
      return;
   }
   // AbortiveClose throws either before closing or when closing fails, and both leave the handle
   // set, which is what the handler tests.
   try
   {
      AbortiveClose();
   }
   catch (...)
   {
      // Without the linger option the handle is still closed, gracefully: a destructor must
      // not leak the handle nor throw.
      if (IsValid())
      {
         Platform::CloseSocket(m_socket);
         m_socket = Platform::kInvalidSocket;
      }
   }
}

void CSocket::Attach(SocketHandle socket)
{
   if (IsValid())
   {
      // If this throws, the new socket has not been stored and still belongs to the caller.
      AbortiveClose();
   }
   m_socket = socket;
}

CSocket::SocketHandle CSocket::Detach()
{
   const SocketHandle socket = m_socket;
   m_socket = Platform::kInvalidSocket;
   return socket;
}

void CSocket::Close()
{
   const std::uint32_t error = Platform::CloseSocket(m_socket);
   if (error != 0)
   {
      throw Exception(L"CSocket::Close()", error);
   }
   m_socket = Platform::kInvalidSocket;
}

void CSocket::AbortiveClose()
{
   const std::uint32_t error = Platform::SetAbortiveLinger(m_socket);
   if (error != 0)
   {
      throw Exception(L"CSocket::AbortiveClose()", error);
   }
   Close();
}

void CSocket::Shutdown(int how)
{
   const std::uint32_t error = Platform::ShutdownSocket(m_socket, how);
   if (error != 0)
   {
      throw Exception(L" CSocket::Shutdown()", error);
   }
}

void CSocket::Listen(int backlog)
{
   const std::uint32_t error = Platform::Listen(m_socket, backlog);
   if (error != 0)
   {
      throw Exception(L"CSocket::Listen()", error);
   }
}

void CSocket::Bind(const InternetAddress& address)
{
   Bind(&address, address.GetLength());
}

void CSocket::Bind(const void* address, std::uint32_t length)
{
   const std::uint32_t error = Platform::Bind(m_socket, address, length);
   if (error != 0)
   {
      throw Exception(L"CSocket::Bind()", error);
   }
}

void CSocket::Connect(const InternetAddress& address)
{
   const std::uint32_t error = Platform::Connect(m_socket, &address, address.GetLength());
   if (error != 0)
   {
      throw Exception(L"CSocket::Connect()", error);
   }
}

void CSocket::Connect(const void* address, std::uint32_t length)
{
   const std::uint32_t error = Platform::Connect(m_socket, address, length);
   if (error != 0)
   {
      throw Exception(L"CSocket::Conect()", error);
   }
}

void CSocket::SetReadTimeout(std::uint32_t milliseconds)
{
   const std::uint32_t error = Platform::SetReceiveTimeout(m_socket, milliseconds);
   if (error != 0)
   {
      throw Exception(L"CSocket::SetReadTimeout()", error);
   }
}

void CSocket::Read(void* buffer, std::uint32_t size, std::uint32_t& bytesRead)
{
   const int result = Platform::Receive(m_socket, buffer, size);
   // Stored before the tests, so a result of -1 reaches the caller as 4294967295 along with the
   // exception.
   bytesRead = static_cast<std::uint32_t>(result);
   if (result < 0)
   {
      // Receive signals failure only by its sign, so the code is fetched separately here, unlike
      // the calls that return the error itself.
      throw Exception(L"CSocket::Read()", Platform::GetLastError());
   }
   if (result == 0)
   {
      throw Exception(L"CSocket::Read()", L"Connection closed by remote host");
   }
}

std::uint32_t CSocket::Write(const void* data, std::uint32_t length)
{
   // One send with no loop: if 1000 bytes are asked for and 600 returned, the caller must send the
   // remaining 400 itself.
   const int result = Platform::Send(m_socket, data, length);
   if (result < 0)
   {
      throw Exception(L"CSocket::Write()", Platform::GetLastError());
   }
   return static_cast<std::uint32_t>(result);
}

void CSocket::GetSockName(void* address, std::uint32_t* length)
{
   if (address == nullptr || length == nullptr)
   {
      throw Exception(L"CSocket::GetSockName()", L"Invalid arguments");
   }
   const std::uint32_t error = Platform::GetSockName(m_socket, address, length);
   if (error != 0)
   {
      throw Exception(L"CSocket::GetSockName()", error);
   }
}

} // namespace Velmora::Socket
