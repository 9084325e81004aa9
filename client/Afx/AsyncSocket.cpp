#include <client/Afx/AsyncSocket.h>

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

thread_local int t_lastError = 0;

int ToWinsockError(int error)
{
   switch (error)
   {
   case 0:
      return 0;
   case EAGAIN:
   case EINPROGRESS:
      return WSAEWOULDBLOCK;
   case EBADF:
   case ENOTSOCK:
      return WSAENOTSOCK;
   case ECONNREFUSED:
      return WSAECONNREFUSED;
   case ECONNRESET:
      return WSAECONNRESET;
   case ECONNABORTED:
      return WSAECONNABORTED;
   case ENOTCONN:
      return WSAENOTCONN;
   case EPIPE:
   case ESHUTDOWN:
      return WSAESHUTDOWN;
   case ETIMEDOUT:
      return WSAETIMEDOUT;
   case ENETUNREACH:
      return WSAENETUNREACH;
   case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
   default:
      return 10000 + error;
   }
}

void SetSocketError(int error)
{
   t_lastError = ToWinsockError(error);
}

bool Resolve(const char* host, UINT port, sockaddr_in& address)
{
   std::memset(&address, 0, sizeof(address));
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<std::uint16_t>(port));
   if (inet_pton(AF_INET, host, &address.sin_addr) == 1)
   {
      return true;
   }
   addrinfo hints{};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   addrinfo* result = nullptr;
   if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
   {
      return false;
   }
   address.sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
   freeaddrinfo(result);
   return true;
}

} // namespace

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
   m_hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (m_hSocket < 0)
   {
      SetSocketError(errno);
      m_hSocket = INVALID_SOCKET;
      return FALSE;
   }
   if (port != 0 || address)
   {
      sockaddr_in local{};
      if (!Resolve(address ? address : "0.0.0.0", port, local) ||
          ::bind(m_hSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
      {
         SetSocketError(errno);
         Close();
         return FALSE;
      }
   }
   // Created here, on the socket's thread, so they fire on its event loop.
   m_readNotifier = new QSocketNotifier(m_hSocket, QSocketNotifier::Read);
   m_readNotifier->setEnabled(false);
   QObject::connect(m_readNotifier, &QSocketNotifier::activated, [this] { OnReadable(); });
   m_writeNotifier = new QSocketNotifier(m_hSocket, QSocketNotifier::Write);
   m_writeNotifier->setEnabled(false);
   QObject::connect(m_writeNotifier, &QSocketNotifier::activated, [this] { OnWritable(); });
   return TRUE;
}

BOOL CAsyncSocket::Connect(const char* host, UINT port)
{
   sockaddr_in remote{};
   if (m_hSocket == INVALID_SOCKET)
   {
      t_lastError = WSAENOTSOCK;
      return FALSE;
   }
   if (!Resolve(host, port, remote))
   {
      t_lastError = WSAHOST_NOT_FOUND;
      return FALSE;
   }
   if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
       errno != EINPROGRESS)
   {
      SetSocketError(errno);
      return FALSE;
   }
   // Even a connection made at once is reported through OnConnect, once the
   // socket shows writable.
   m_connecting = true;
   m_writeNotifier->setEnabled(true);
   t_lastError = WSAEWOULDBLOCK;
   return FALSE;
}

int CAsyncSocket::Send(const void* data, int length, int flags)
{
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
         QObject::disconnect(notifier, nullptr, nullptr, nullptr);
         notifier->deleteLater();
      }
   }
   m_readNotifier = nullptr;
   m_writeNotifier = nullptr;
}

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
   m_writeNotifier->setEnabled(false);
   if (m_connecting)
   {
      m_connecting = false;
      int error = 0;
      socklen_t size = sizeof(error);
      ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0)
      {
         StopNotifiers();
         OnConnect(ToWinsockError(error));
         return;
      }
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
