/*
 * Sets up, accepts on and connects Unix stream sockets, and moves text over the connections. Open
 * builds everything in locals and stores the socket, an eventfd and the file's device and inode
 * only once all steps worked; Accept polls the two descriptors, Wake makes the eventfd readable,
 * and Close compares the stored identity before it removes the file. WriteText and ReadToEnd work
 * on a connected socket and set its timeouts themselves before they transfer.
 */
#include <Platform/Files/LocalSocket.h>

#include <Platform/System/Error.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Platform
{

namespace
{

// Stores `error` as the thread's last error and returns it.
std::uint32_t Fail(int error) noexcept
{
   SetLastError(static_cast<std::uint32_t>(error));
   return static_cast<std::uint32_t>(error);
}

std::uint32_t FailAt(LocalListenStep step, int error, LocalListenStep& failed) noexcept
{
   failed = step;
   return Fail(error);
}

bool MakeAddress(const std::string& path, sockaddr_un& address) noexcept
{
   address = {};
   address.sun_family = AF_UNIX;
   // The terminating zero must fit too, so a path exactly as long as sun_path is refused: with the
   // 108 bytes of Linux, 107 characters are the most.
   if (path.size() >= sizeof address.sun_path)
   {
      return false;
   }
   std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
   return true;
}

const sockaddr* AsAddress(const sockaddr_un& address) noexcept
{
   return reinterpret_cast<const sockaddr*>(&address);
}

// Whether a process accepts on the socket at `address` now.
bool SomebodyListens(const sockaddr_un& address) noexcept
{
   // The probe makes a real connection and drops it on return, so a running listener may see a
   // caller that closes at once.
   const FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
   return probe && ::connect(probe.get(), AsAddress(address), sizeof address) == 0;
}

// The directory exists (made here if need be) and is this user's alone
// (PrivateDirectory.h).
std::uint32_t CheckPrivateDirectory(const std::string& directory, LocalListenStep& failed) noexcept
{
   PrivateDirectoryStep step = PrivateDirectoryStep::None;
   const std::uint32_t error = MakePrivateDirectory(directory, true, step);
   switch (step)
   {
   case PrivateDirectoryStep::None:
      break;
   case PrivateDirectoryStep::Make:
      failed = LocalListenStep::MakeDirectory;
      break;
   case PrivateDirectoryStep::Examine:
      failed = LocalListenStep::ExamineDirectory;
      break;
   case PrivateDirectoryStep::NotPrivate:
      failed = LocalListenStep::DirectoryNotPrivate;
      break;
   }
   return error;
}

// Caps each wait of a blocking call on `fd` at `timeoutMs` (negative: none).
void SetTimeouts(int fd, int timeoutMs) noexcept
{
   // Left at zero for a negative timeoutMs, which lifts any limit an earlier call set on the same
   // socket.
   timeval timeout = {};
   if (timeoutMs > 0)
   {
      // 1500 ms becomes 1 s and 500000 us, as tv_usec must stay below one million.
      timeout.tv_sec = timeoutMs / 1000;
      timeout.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
   }
   else if (timeoutMs == 0)
   {
      // A zero timeval would mean "no limit".
      timeout.tv_usec = 1;
   }
   ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
   ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

} // namespace

// The kernel supplies these credentials, so the peer cannot choose them; a failed or short answer
// counts as another user.
bool PeerIsThisUser(const FileDescriptor& fd) noexcept
{
   ucred peer = {};
   socklen_t length = sizeof peer;
   return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
          length == sizeof peer && peer.uid == ::geteuid();
}

LocalListener::~LocalListener()
{
   Close();
}

std::uint32_t LocalListener::Open(const std::string& path, LocalListenStep& failed)
{
   failed = LocalListenStep::None;
   const std::size_t slash = path.rfind('/');
   // "/a/b/sock" gives the directory "/a/b"; a bare name or a file directly under the root skips
   // this step.
   if (slash != std::string::npos && slash != 0)
   {
      if (const std::uint32_t error = CheckPrivateDirectory(path.substr(0, slash), failed);
          error != 0)
      {
         return error;
      }
   }
   sockaddr_un address;
   if (!MakeAddress(path, address))
   {
      return FailAt(LocalListenStep::PathTooLong, ENAMETOOLONG, failed);
   }

   // Non-blocking, so that accept4 returns EAGAIN instead of hanging when the caller that poll
   // reported has already gone.
   FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
   if (!listening)
   {
      return FailAt(LocalListenStep::MakeSocket, errno, failed);
   }
   int bound = ::bind(listening.get(), AsAddress(address), sizeof address);
   if (bound != 0 && errno == EADDRINUSE)
   {
      // bind fails on an existing file whether or not anyone serves it, so only a connection
      // attempt tells a live socket from a leftover.
      if (SomebodyListens(address))
      {
         return FailAt(LocalListenStep::AlreadyServed, EADDRINUSE, failed);
      }
      // Left behind by a process that is gone.
      ::unlink(path.c_str());
      bound = ::bind(listening.get(), AsAddress(address), sizeof address);
   }
   if (bound != 0)
   {
      return FailAt(LocalListenStep::Bind, errno, failed);
   }

   // The directory keeps everybody else out already; the mode says so too.
   struct stat info = {};
   FileDescriptor wake;
   // listen comes last: until then connections are refused, so nobody gets in before the mode is
   // set. The && chain stops at the first failure, which leaves that call's errno for the block
   // below.
   if (::chmod(path.c_str(), 0600) == 0 && ::stat(path.c_str(), &info) == 0 &&
       ::listen(listening.get(), 16) == 0)
   {
      wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
   }
   if (!wake)
   {
      // Saved first, because unlink may overwrite errno.
      const int error = errno;
      ::unlink(path.c_str());
      return FailAt(LocalListenStep::Listen, error, failed);
   }
   m_path = path;
   m_socket = std::move(listening);
   m_wake = std::move(wake);
   m_device = static_cast<std::uint64_t>(info.st_dev);
   m_inode = static_cast<std::uint64_t>(info.st_ino);
   return 0;
}

std::uint32_t LocalListener::Accept(int timeoutMs, FileDescriptor& caller)
{
   // poll would skip a negative descriptor and wait for nothing.
   if (!m_socket)
   {
      return Fail(EBADF);
   }
   for (;;)
   {
      pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
      if (ready < 0)
      {
         if (errno == EINTR)
         {
            continue;
         }
         return Fail(errno);
      }
      // Looked at before the time-out and before the socket, so a wake wins over a waiting caller.
      // The eventfd is never read, which keeps it readable for later calls.
      if (fds[1].revents != 0)
      {
         return Fail(ECANCELED);
      }
      if (ready == 0)
      {
         return Fail(ETIME);
      }
      // On Linux the accepted socket does not inherit the listener's non-blocking mode, so
      // transfers on it wait as their timeouts allow.
      FileDescriptor accepted(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted)
      {
         // The caller may have gone between the poll and the accept.
         if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR)
         {
            continue;
         }
         return Fail(errno);
      }
      if (!PeerIsThisUser(accepted))
      {
         return Fail(EACCES);
      }
      caller = std::move(accepted);
      return 0;
   }
}

void LocalListener::Wake() noexcept
{
   // An eventfd takes writes of eight bytes, hence the 64-bit type.
   const std::uint64_t one = 1;
   // The counter only grows; a full one (never reached) is readable as well.
   while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR)
   {
   }
}

void LocalListener::Close() noexcept
{
   if (m_socket)
   {
      // Another process may have put its own socket at this path meanwhile; a different device or
      // inode means the file is not ours to remove.
      struct stat info = {};
      if (::stat(m_path.c_str(), &info) == 0 &&
          static_cast<std::uint64_t>(info.st_dev) == m_device &&
          static_cast<std::uint64_t>(info.st_ino) == m_inode)
      {
         ::unlink(m_path.c_str());
      }
   }
   m_socket.reset();
   m_wake.reset();
   m_path.clear();
}

std::uint32_t ConnectLocal(const std::string& path, FileDescriptor& socket)
{
   sockaddr_un address;
   if (!MakeAddress(path, address))
   {
      return Fail(ENAMETOOLONG);
   }
   FileDescriptor connecting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
   if (!connecting)
   {
      return Fail(errno);
   }
   if (::connect(connecting.get(), AsAddress(address), sizeof address) != 0)
   {
      return Fail(errno);
   }
   // Assigned only after the connection stands, so a failure leaves the caller's descriptor as it
   // was.
   socket = std::move(connecting);
   return 0;
}

std::uint32_t WriteText(const FileDescriptor& socket, std::string_view text, int timeoutMs)
{
   SetTimeouts(socket.get(), timeoutMs);
   std::size_t sent = 0;
   while (sent < text.size())
   {
      // MSG_NOSIGNAL turns a vanished peer into EPIPE; without it SIGPIPE would by default end the
      // process.
      const ssize_t n = ::send(socket.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0)
      {
         if (errno == EINTR)
         {
            continue;
         }
         return Fail(errno);
      }
      // send may take only a part; the loop goes on from there, and each further wait gets the
      // full timeout again.
      sent += static_cast<std::size_t>(n);
   }
   return 0;
}

std::uint32_t ReadToEnd(const FileDescriptor& socket, std::string& text, int timeoutMs)
{
   SetTimeouts(socket.get(), timeoutMs);
   char buffer[4096];
   for (;;)
   {
      const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      // Zero means the peer has closed or shut down its sending side, which is the only successful
      // way out.
      if (n == 0)
      {
         return 0;
      }
      if (n < 0)
      {
         if (errno == EINTR)
         {
            continue;
         }
         return Fail(errno);
      }
      // Added piece by piece, so after a failure `text` still holds what arrived before it.
      text.append(buffer, static_cast<std::size_t>(n));
   }
}

} // namespace Velmora::Platform
