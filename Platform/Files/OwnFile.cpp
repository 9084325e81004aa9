#include <Platform/Files/OwnFile.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{

namespace
{

// Empties `file` if the file it names breaks a rule (naming it in `refusal`)
// or cannot be examined (errno).
FileDescriptor KeepIfAllowed(FileDescriptor file, bool rootMayOwn, const char*& refusal) noexcept
{
   struct stat info = {};
   if (::fstat(file.get(), &info) != 0)
   {
      const int error = errno;
      file.reset();
      errno = error;
      return file;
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
      file.reset();
      return file;
   }
   // Reads and writes of a regular file never wait anyway; the flag only
   // kept the open of a pipe from waiting for its other end.
   ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
   return file;
}

} // namespace

FileDescriptor OpenOwnFileForAppend(const std::string& path, const char*& refusal) noexcept
{
   refusal = nullptr;
   FileDescriptor file(::open(
       path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
   if (!file)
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
      return file;
   }
   return KeepIfAllowed(std::move(file), false, refusal);
}

FileDescriptor OpenOwnFileForReading(const std::string& path, const char*& refusal) noexcept
{
   refusal = nullptr;
   // A pipe opens at once for reading with O_NONBLOCK, and is then refused.
   FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
   if (!file)
   {
      if (errno == ENXIO)
      {
         refusal = "it is not a regular file";
      }
      return file;
   }
   return KeepIfAllowed(std::move(file), true, refusal);
}

} // namespace Velmora::Platform
