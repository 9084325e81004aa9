#include <Platform/OwnFile.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{

namespace
{

// Closes `fd` and returns -1 if the file it names breaks a rule (naming it
// in `refusal`) or cannot be examined (errno); `fd` otherwise.
int KeepIfAllowed(int fd, bool rootMayOwn, const char*& refusal) noexcept
{
   struct stat info = {};
   if (::fstat(fd, &info) != 0)
   {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
   }
   if (!S_ISREG(info.st_mode))
   {
      refusal = "it is not a regular file";
   }
   else if (info.st_uid != ::geteuid() && !(rootMayOwn && info.st_uid == 0))
   {
      refusal = "it belongs to another user";
   }
   if (refusal != nullptr)
   {
      ::close(fd);
      return -1;
   }
   // Reads and writes of a regular file never wait anyway; the flag only
   // kept the open of a pipe from waiting for its other end.
   ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
   return fd;
}

} // namespace

int OpenOwnFileForAppend(const std::string& path, const char*& refusal) noexcept
{
   refusal = nullptr;
   const int fd = ::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
   if (fd < 0)
   {
      // ENXIO: a pipe nobody reads, or a device or socket, that will not
      // open without waiting.
      if (errno == ELOOP)
      {
         refusal = "it is a symbolic link";
      }
      else if (errno == ENXIO)
      {
         refusal = "it is not a regular file";
      }
      return -1;
   }
   return KeepIfAllowed(fd, false, refusal);
}

int OpenOwnFileForReading(const std::string& path, const char*& refusal) noexcept
{
   refusal = nullptr;
   // A pipe opens at once for reading with O_NONBLOCK, and is then refused.
   const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
   if (fd < 0)
   {
      if (errno == ENXIO)
      {
         refusal = "it is not a regular file";
      }
      return -1;
   }
   return KeepIfAllowed(fd, true, refusal);
}

} // namespace Velmora::Platform
