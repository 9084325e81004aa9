#include <server/StatsEndpoint.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Kelvane
{

namespace
{

// A caller that does not read is given up after this long, so that it
// cannot hold the endpoint's only thread.
constexpr int kIoTimeoutSeconds = 2;

std::string ErrorText(int error)
{
   return std::error_code(error, std::generic_category()).message();
}

// The directory exists (made here if need be), is a directory and not a
// link, belongs to this user and lets nobody else in.
std::string CheckPrivateDirectory(const std::string& directory)
{
   if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
   {
      return "cannot make " + directory + ": " + ErrorText(errno);
   }
   struct stat info = {};
   if (::lstat(directory.c_str(), &info) != 0)
   {
      return "cannot examine " + directory + ": " + ErrorText(errno);
   }
   if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
   {
      return directory + " is not a directory of this user's alone (mode 0700)";
   }
   return std::string();
}

bool MakeAddress(const std::string& path, sockaddr_un& address)
{
   address = {};
   address.sun_family = AF_UNIX;
   if (path.size() >= sizeof address.sun_path)
   {
      return false;
   }
   std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
   return true;
}

const sockaddr* AsAddress(const sockaddr_un& address)
{
   return reinterpret_cast<const sockaddr*>(&address);
}

bool SameUser(int fd)
{
   ucred peer = {};
   socklen_t length = sizeof peer;
   return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
          peer.uid == ::geteuid();
}

void SetTimeouts(int fd)
{
   const timeval timeout = {kIoTimeoutSeconds, 0};
   ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
   ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Whether a server accepts on the socket at `address` now.
bool SomebodyListens(const sockaddr_un& address)
{
   const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (probe < 0)
   {
      return false;
   }
   const bool listens = ::connect(probe, AsAddress(address), sizeof address) == 0;
   ::close(probe);
   return listens;
}

void CloseIfOpen(int& fd)
{
   if (fd >= 0)
   {
      ::close(fd);
      fd = -1;
   }
}

} // namespace

std::string StatsDirectory()
{
   const char* runtime = std::getenv("XDG_RUNTIME_DIR");
   if (runtime != nullptr && runtime[0] == '/')
   {
      return std::string(runtime) + "/velmora";
   }
   return "/tmp/velmora-" + std::to_string(::geteuid());
}

std::string StatsSocketPath(const std::string& instance)
{
   return StatsDirectory() +
          (instance.empty() ? "/kelvane.sock" : "/kelvane-" + instance + ".sock");
}

CStatsEndpoint::CStatsEndpoint(std::string path, Source source)
    : m_path(std::move(path)), m_source(std::move(source))
{
}

CStatsEndpoint::~CStatsEndpoint()
{
   Stop();
}

std::string CStatsEndpoint::Start()
{
   const std::size_t slash = m_path.rfind('/');
   if (slash != std::string::npos && slash != 0)
   {
      if (std::string failure = CheckPrivateDirectory(m_path.substr(0, slash)); !failure.empty())
      {
         return failure;
      }
   }
   sockaddr_un address;
   if (!MakeAddress(m_path, address))
   {
      return "the socket path " + m_path + " is too long";
   }

   m_listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (m_listening < 0)
   {
      return "cannot make a socket: " + ErrorText(errno);
   }
   int bound = ::bind(m_listening, AsAddress(address), sizeof address);
   if (bound != 0 && errno == EADDRINUSE)
   {
      if (SomebodyListens(address))
      {
         CloseIfOpen(m_listening);
         return m_path + " is served by another running server";
      }
      // Left behind by a server that is gone.
      ::unlink(m_path.c_str());
      bound = ::bind(m_listening, AsAddress(address), sizeof address);
   }
   if (bound != 0)
   {
      const int error = errno;
      CloseIfOpen(m_listening);
      return "cannot bind " + m_path + ": " + ErrorText(error);
   }

   // The directory keeps everybody else out already; the mode says so too.
   struct stat info = {};
   int wake[2] = {-1, -1};
   if (::chmod(m_path.c_str(), 0600) != 0 || ::stat(m_path.c_str(), &info) != 0 ||
       ::listen(m_listening, 16) != 0 || ::pipe2(wake, O_CLOEXEC) != 0)
   {
      const int error = errno;
      ::unlink(m_path.c_str());
      CloseIfOpen(m_listening);
      return "cannot serve " + m_path + ": " + ErrorText(error);
   }
   m_device = static_cast<unsigned long>(info.st_dev);
   m_inode = static_cast<unsigned long>(info.st_ino);
   m_wakeRead = wake[0];
   m_wakeWrite = wake[1];
   m_thread = std::thread([this] { Serve(); });
   return std::string();
}

void CStatsEndpoint::Stop()
{
   if (m_thread.joinable())
   {
      const char byte = 0;
      while (::write(m_wakeWrite, &byte, 1) < 0 && errno == EINTR)
      {
      }
      m_thread.join();
   }
   if (m_listening >= 0)
   {
      struct stat info = {};
      if (::stat(m_path.c_str(), &info) == 0 &&
          static_cast<unsigned long>(info.st_dev) == m_device &&
          static_cast<unsigned long>(info.st_ino) == m_inode)
      {
         ::unlink(m_path.c_str());
      }
   }
   CloseIfOpen(m_listening);
   CloseIfOpen(m_wakeRead);
   CloseIfOpen(m_wakeWrite);
}

void CStatsEndpoint::Serve()
{
   for (;;)
   {
      pollfd fds[2] = {{m_listening, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0)
      {
         if (errno == EINTR)
         {
            continue;
         }
         return;
      }
      if (fds[1].revents != 0)
      {
         return;
      }
      const int caller = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller < 0)
      {
         continue;
      }
      if (SameUser(caller))
      {
         SetTimeouts(caller);
         const std::string text = m_source();
         std::size_t sent = 0;
         while (sent < text.size())
         {
            const ssize_t n = ::send(caller, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
               break;
            }
            sent += static_cast<std::size_t>(n);
         }
      }
      ::close(caller);
   }
}

StatsQueryResult QueryStats(const std::string& path, std::string& text, std::string& error)
{
   sockaddr_un address;
   if (!MakeAddress(path, address))
   {
      error = "the socket path " + path + " is too long";
      return StatsQueryResult::Failed;
   }
   const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0)
   {
      error = "cannot make a socket: " + ErrorText(errno);
      return StatsQueryResult::Failed;
   }
   if (::connect(fd, AsAddress(address), sizeof address) != 0)
   {
      const int failure = errno;
      ::close(fd);
      error = path + ": " + ErrorText(failure);
      return failure == ENOENT || failure == ECONNREFUSED ? StatsQueryResult::NoServer
                                                          : StatsQueryResult::Failed;
   }
   if (!SameUser(fd))
   {
      ::close(fd);
      error = path + " is served by another user";
      return StatsQueryResult::Failed;
   }
   SetTimeouts(fd);
   text.clear();
   char buffer[4096];
   for (;;)
   {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR)
      {
         continue;
      }
      if (n == 0)
      {
         break;
      }
      if (n < 0)
      {
         const int failure = errno;
         ::close(fd);
         error = "reading " + path + ": " + ErrorText(failure);
         return StatsQueryResult::Failed;
      }
      text.append(buffer, static_cast<std::size_t>(n));
   }
   ::close(fd);
   return StatsQueryResult::Answered;
}

} // namespace Velmora::Kelvane
