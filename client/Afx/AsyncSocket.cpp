/*
 * Wraps a non-blocking TCP socket in the Winsock style: calls return at once, failures are read
 * from a per-thread last error, and progress arrives through the OnConnect, OnSend, OnReceive and
 * OnClose hooks. Two Qt socket notifiers drive those hooks, so the thread that creates the socket
 * needs a running event loop. Create must come before Connect, which resolves the host and tries
 * its addresses one after another. Write readiness either finishes a pending connect or resumes
 * sending, and read readiness becomes either data or the end of the connection.
 */
#include <client/Afx/AsyncSocket.h>

#include <QSocketNotifier>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct CAsyncSocket::Candidates
{
   std::vector<sockaddr_storage> addresses;
   // Index of the first address not tried yet; it equals the size of the list when none is left.
   std::size_t next = 0;
};

namespace
{

// Shared by all sockets of a thread. Successful sends and receives don't clear it, so it means
// something only right after a call that failed.
thread_local int t_lastError = 0;

// The system's error numbers that have a Winsock number of their own; any
// other errno e is 10000 + e.
constexpr struct
{
   int system;
   int winsock;
} kWinsockErrors[] = {
    {EAGAIN, WSAEWOULDBLOCK},        {EINPROGRESS, WSAEWOULDBLOCK},   {EBADF, WSAENOTSOCK},
    {ENOTSOCK, WSAENOTSOCK},         {ECONNREFUSED, WSAECONNREFUSED}, {ECONNRESET, WSAECONNRESET},
    {ECONNABORTED, WSAECONNABORTED}, {ENOTCONN, WSAENOTCONN},         {EPIPE, WSAESHUTDOWN},
    {ESHUTDOWN, WSAESHUTDOWN},       {ETIMEDOUT, WSAETIMEDOUT},       {ENETUNREACH, WSAENETUNREACH},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// For example, EPIPE (32) is in the table and gives WSAESHUTDOWN, while EACCES (13) is not and
// gives 10013.
int ToWinsockError(int error)
{
   if (error == 0)
   {
      return 0;
   }
   for (const auto& known : kWinsockErrors)
   {
      if (known.system == error)
      {
         return known.winsock;
      }
   }
   return 10000 + error;
}

void SetSocketError(int error)
{
   t_lastError = ToWinsockError(error);
}

// Every address of `host` with `port`, IPv4 ones first (a name with both
// reaches a server listening on IPv4 only as it always did); an IPv6
// literal may stand in square brackets.
std::vector<sockaddr_storage> Resolve(const char* host, UINT port)
{
   std::string name(host != nullptr ? host : "");
   // "[::1]" becomes "::1", because getaddrinfo doesn't accept the brackets.
   if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
   {
      name = name.substr(1, name.size() - 2);
   }
   addrinfo hints{};
   hints.ai_family = AF_UNSPEC;
   // Without a socket type, getaddrinfo would list the same address once per type, and each would
   // be tried again.
   hints.ai_socktype = SOCK_STREAM;
   addrinfo* result = nullptr;
   std::vector<sockaddr_storage> addresses;
   if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0)
   {
      return addresses;
   }
   for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next)
   {
      // The size test keeps the memcpy below within the sockaddr_storage.
      if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
          entry->ai_addrlen > sizeof(sockaddr_storage))
      {
         continue;
      }
      sockaddr_storage address{};
      std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
      // getaddrinfo was given no service, so the port is still to be filled in, at a place that
      // depends on the family.
      const std::uint16_t networkPort = htons(static_cast<std::uint16_t>(port));
      if (entry->ai_family == AF_INET)
      {
         reinterpret_cast<sockaddr_in*>(&address)->sin_port = networkPort;
      }
      else
      {
         reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = networkPort;
      }
      addresses.push_back(address);
   }
   freeaddrinfo(result);
   // Stable, so the resolver's order of preference survives within each family: v6a, v4a, v6b, v4b
   // becomes v4a, v4b, v6a, v6b.
   std::stable_partition(addresses.begin(), addresses.end(),
                         [](const sockaddr_storage& address)
                         { return address.ss_family == AF_INET; });
   return addresses;
}

socklen_t LengthOf(const sockaddr_storage& address)
{
   return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

} // namespace

CString DescribeSocketError(int error)
{
   if (error == WSAHOST_NOT_FOUND)
   {
      return "host not found";
   }
   // Several system errors can share one Winsock number, and the first in the table supplies the
   // text: WSAEWOULDBLOCK is described as EAGAIN, even if it came from EINPROGRESS.
   for (const auto& known : kWinsockErrors)
   {
      if (known.winsock == error)
      {
         return std::strerror(known.system);
      }
   }
   return error > 10000 ? std::strerror(error - 10000) : "error " + std::to_string(error);
}

int GetLastError()
{
   return t_lastError;
}

int WSAGetLastError()
{
   return t_lastError;
}

void SetLastError(int error)
{
   t_lastError = error;
}

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket()
{
   Close();
}

BOOL CAsyncSocket::Create(UINT port, int, long, const char* address)
{
   if (!Reopen(AF_INET))
   {
      return FALSE;
   }
   // With neither port nor address the socket stays unbound, and the system picks the local end
   // when it connects.
   if (port != 0 || address)
   {
      const std::vector<sockaddr_storage> local = Resolve(address ? address : "0.0.0.0", port);
      if (local.empty() || (local.front().ss_family != AF_INET && !Reopen(AF_INET6)))
      {
         SetSocketError(errno);
         Close();
         return FALSE;
      }
      if (::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&local.front()),
                 LengthOf(local.front())) != 0)
      {
         SetSocketError(errno);
         Close();
         return FALSE;
      }
   }
   return CreateNotifiers();
}

BOOL CAsyncSocket::CreateNotifiers()
{
   // Created here, on the socket's thread, so they fire on its event loop.
   m_readNotifier = new QSocketNotifier(m_hSocket, QSocketNotifier::Read);
   // A new notifier starts enabled. Reading is switched on only once connected, and writing only
   // while a connect or a blocked send waits for it.
   m_readNotifier->setEnabled(false);
   QObject::connect(m_readNotifier, &QSocketNotifier::activated, [this] { OnReadable(); });
   m_writeNotifier = new QSocketNotifier(m_hSocket, QSocketNotifier::Write);
   m_writeNotifier->setEnabled(false);
   QObject::connect(m_writeNotifier, &QSocketNotifier::activated, [this] { OnWritable(); });
   return TRUE;
}

BOOL CAsyncSocket::Reopen(int family)
{
   // Must be read before StopNotifiers clears the pointers. Notifiers are tied to the old
   // descriptor, so a socket that had them needs new ones for the new descriptor.
   const bool withNotifiers = m_readNotifier != nullptr;
   StopNotifiers();
   if (m_hSocket != INVALID_SOCKET)
   {
      ::close(m_hSocket);
   }
   m_hSocket = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (m_hSocket < 0)
   {
      SetSocketError(errno);
      m_hSocket = INVALID_SOCKET;
      return FALSE;
   }
   m_family = family;
   return withNotifiers ? CreateNotifiers() : TRUE;
}

// Returns FALSE even when the attempt is under way; the last error is then WSAEWOULDBLOCK and
// OnConnect brings the outcome. The name lookup itself blocks the calling thread.
BOOL CAsyncSocket::Connect(const char* host, UINT port)
{
   if (m_hSocket == INVALID_SOCKET)
   {
      t_lastError = WSAENOTSOCK;
      return FALSE;
   }
   m_candidates = std::make_unique<Candidates>();
   m_candidates->addresses = Resolve(host, port);
   if (m_candidates->addresses.empty())
   {
      t_lastError = WSAHOST_NOT_FOUND;
      return FALSE;
   }
   return ConnectNext();
}

BOOL CAsyncSocket::ConnectNext()
{
   while (m_candidates && m_candidates->next < m_candidates->addresses.size())
   {
      const sockaddr_storage& remote = m_candidates->addresses[m_candidates->next++];
      // A socket that has tried an address cannot connect again: the next
      // try gets a fresh one.
      const bool fresh = m_candidates->next == 1 && remote.ss_family == m_family;
      if (!fresh && !Reopen(remote.ss_family))
      {
         return FALSE;
      }
      // EINPROGRESS is the normal start of a non-blocking connect. Any other failure moves
      // straight on to the next address, and the last such error remains if all fail.
      if (::connect(m_hSocket, reinterpret_cast<const sockaddr*>(&remote), LengthOf(remote)) != 0 &&
          errno != EINPROGRESS)
      {
         SetSocketError(errno);
         continue;
      }
      // Even a connection made at once is reported through OnConnect, once the
      // socket shows writable.
      m_connecting = true;
      m_writeNotifier->setEnabled(true);
      t_lastError = WSAEWOULDBLOCK;
      return FALSE;
   }
   return FALSE;
}

// May take fewer bytes than asked; the caller sends the rest. When the socket's buffer is full,
// the write notifier is armed so that OnSend tells when to try again.
int CAsyncSocket::Send(const void* data, int length, int flags)
{
   // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
   // ends the process by default.
   const ssize_t n = ::send(m_hSocket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
   if (n < 0)
   {
      SetSocketError(errno);
      if (t_lastError == WSAEWOULDBLOCK && m_writeNotifier)
      {
         m_writeNotifier->setEnabled(true);
      }
      return SOCKET_ERROR;
   }
   return static_cast<int>(n);
}

// Returns 0 at the end of the stream, and SOCKET_ERROR with WSAEWOULDBLOCK when nothing has
// arrived yet.
int CAsyncSocket::Receive(void* data, int length, int flags)
{
   const ssize_t n = ::recv(m_hSocket, data, static_cast<size_t>(length), flags);
   if (n < 0)
   {
      SetSocketError(errno);
      return SOCKET_ERROR;
   }
   return static_cast<int>(n);
}

BOOL CAsyncSocket::ShutDown(int how)
{
   const int mode = how == receives ? SHUT_RD : how == sends ? SHUT_WR : SHUT_RDWR;
   if (::shutdown(m_hSocket, mode) != 0)
   {
      SetSocketError(errno);
      return FALSE;
   }
   return TRUE;
}

void CAsyncSocket::StopNotifiers()
{
   // A hook may close the socket from inside a notifier's own signal, so the
   // notifiers are disabled now and deleted by the event loop.
   for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier})
   {
      if (notifier)
      {
         notifier->setEnabled(false);
         // The lambdas capture this, and the notifier may outlive the socket object until the
         // event loop deletes it.
         QObject::disconnect(notifier, nullptr, nullptr, nullptr);
         notifier->deleteLater();
      }
   }
   m_readNotifier = nullptr;
   m_writeNotifier = nullptr;
}

// Can be called repeatedly, and calls no hook: OnClose is for an end seen while reading.
void CAsyncSocket::Close()
{
   StopNotifiers();
   if (m_hSocket != INVALID_SOCKET)
   {
      ::close(m_hSocket);
      m_hSocket = INVALID_SOCKET;
   }
   m_connecting = false;
}

void CAsyncSocket::OnReadable()
{
   char probe;
   // Peeking leaves the byte in place for the hook's Receive, yet tells data (1) from the end of
   // the stream (0) and an error (-1).
   const ssize_t n = ::recv(m_hSocket, &probe, 1, MSG_PEEK);
   if (n > 0)
   {
      OnReceive(0);
      return;
   }
   if (n < 0 && (errno == EAGAIN || errno == EINTR))
   {
      return;
   }
   // The end of the stream, or a reset: reported once; afterwards nothing
   // more is readable.
   const int error = n == 0 ? 0 : ToWinsockError(errno);
   if (m_readNotifier)
   {
      // An ended stream stays readable, so an enabled notifier would keep firing.
      m_readNotifier->setEnabled(false);
   }
   if (!m_closeReported)
   {
      m_closeReported = true;
      OnClose(error);
   }
}

void CAsyncSocket::OnWritable()
{
   // A socket is writable nearly all the time, so the notifier works as a one-shot; a Send that
   // blocks arms it again.
   m_writeNotifier->setEnabled(false);
   if (m_connecting)
   {
      m_connecting = false;
      // Writable only means that the connect has finished; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t size = sizeof(error);
      ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0)
      {
         // The next address, if there is one; OnConnect reports only the
         // outcome of the last.
         SetSocketError(error);
         if (m_candidates && m_candidates->next < m_candidates->addresses.size())
         {
            // Kept because ConnectNext overwrites the last error.
            const int failed = t_lastError;
            // WSAEWOULDBLOCK means another attempt is pending, and its result comes back through
            // this method on the new notifier.
            if (!ConnectNext() && t_lastError == WSAEWOULDBLOCK)
            {
               return;
            }
            error = t_lastError != 0 ? t_lastError : failed;
            StopNotifiers();
            OnConnect(error);
            return;
         }
         StopNotifiers();
         OnConnect(ToWinsockError(error));
         return;
      }
      // Enabled before the hook runs, since OnConnect may close the socket and so clear the
      // pointer.
      m_readNotifier->setEnabled(true);
      OnConnect(0);
      // As after every connect, the socket is writable.
      if (m_hSocket != INVALID_SOCKET)
      {
         OnSend(0);
      }
      return;
   }
   OnSend(0);
}

void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnClose(int) {}
