#include <Platform/OwnFile.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{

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
   else if (info.st_uid != ::geteuid())
   {
      refusal = "it belongs to another user";
   }
   if (refusal != nullptr)
   {
      file.reset();
      return file;
   }
   // Writes to a regular file never wait anyway; the flag only kept the
   // open of a pipe from waiting for a reader.
   ::fcntl(file.get(), F_SETFL, O_APPEND);
   return file;
}

} // namespace Velmora::Platform
