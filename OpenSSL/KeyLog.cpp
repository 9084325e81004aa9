#include <OpenSSL/KeyLog.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::OpenSSL
{

namespace
{

// Frees what a context's slot holds when the context goes: the key log file.
void CloseKeyLogFile(void* /*parent*/, void* pointer, CRYPTO_EX_DATA* /*data*/, int /*index*/,
                     long /*argl*/, void* /*argp*/)
{
   if (pointer != nullptr)
   {
      ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(pointer)) - 1);
   }
}

// The context slot holding the file descriptor plus one (so that 0 stays "none").
int KeyLogSlot()
{
   static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, CloseKeyLogFile);
   return slot;
}

void WriteKeyLogLine(const SSL* ssl, const char* line)
{
   const void* stored = SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeyLogSlot());
   if (stored == nullptr)
   {
      return;
   }
   const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(stored)) - 1;
   // One write per line: O_APPEND puts each at the end as a whole, whatever
   // other threads or processes append meanwhile.
   std::string text(line);
   text += '\n';
   std::size_t written = 0;
   while (written < text.size())
   {
      const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
      if (result < 0 && errno == EINTR)
      {
         continue;
      }
      if (result <= 0)
      {
         // A full disk loses the line; the connection goes on.
         return;
      }
      written += static_cast<std::size_t>(result);
   }
}

// Opens `path` for appending, or returns -1 with `refusal` saying why. The
// secrets go only into a regular file of this user's that the name itself
// denotes: a symbolic link (perhaps planted by someone else, perhaps
// pointing where nothing should be created) is not followed, a pipe or
// device is refused rather than waited on, and a file of another user, who
// could read or hand on whatever is appended, is left alone.
int OpenKeyLogFile(const std::string& path, std::string& refusal)
{
   const int fd = ::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
   if (fd < 0)
   {
      // ENXIO: a pipe nobody reads, or a device or socket, that will not
      // open without waiting.
      refusal = errno == ELOOP   ? std::string("it is a symbolic link")
                : errno == ENXIO ? std::string("it is not a regular file")
                                 : std::error_code(errno, std::generic_category()).message();
      return -1;
   }
   struct stat info = {};
   if (::fstat(fd, &info) != 0)
   {
      refusal = std::error_code(errno, std::generic_category()).message();
   }
   else if (!S_ISREG(info.st_mode))
   {
      refusal = "it is not a regular file";
   }
   else if (info.st_uid != ::geteuid())
   {
      refusal = "it belongs to another user";
   }
   if (!refusal.empty())
   {
      ::close(fd);
      return -1;
   }
   // Writes to a regular file never wait anyway; the flag only kept the
   // open of a pipe from waiting for a reader.
   ::fcntl(fd, F_SETFL, O_APPEND);
   return fd;
}

} // namespace

CKeyLogResult EnableKeyLog(SSL_CTX* context, const std::string& path)
{
   CKeyLogResult result;
   const int slot = KeyLogSlot();
   if (context == nullptr || slot < 0)
   {
      result.warning = "Warning: TLS secrets cannot be logged to " + path;
      return result;
   }
   std::string refusal;
   const int fd = OpenKeyLogFile(path, refusal);
   if (fd < 0)
   {
      result.warning = "Warning: " + std::string(kKeyLogVariable) + " names " + path +
                       ", which cannot be opened (" + refusal + "): no TLS secrets are logged";
      return result;
   }
   // A context enabled twice keeps one file: the earlier one is closed.
   if (void* earlier = SSL_CTX_get_ex_data(context, slot))
   {
      ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(earlier)) - 1);
   }
   SSL_CTX_set_ex_data(context, slot, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1));
   SSL_CTX_set_keylog_callback(context, WriteKeyLogLine);
   result.logging = true;
   result.warning = "Warning: TLS secrets of every connection are appended to " + path + " (" +
                    kKeyLogVariable + " is set); anyone who can read it can decrypt the traffic";
   return result;
}

CKeyLogResult EnableKeyLogFromEnvironment(SSL_CTX* context)
{
   const char* path = std::getenv(kKeyLogVariable);
   if (path == nullptr || *path == '\0')
   {
      return CKeyLogResult{};
   }
   return EnableKeyLog(context, path);
}

} // namespace Velmora::OpenSSL
