#include <OpenSSL/KeyLog.h>

#include <Platform/OwnFile.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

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
   const char* refusal = nullptr;
   const int fd = Platform::OpenOwnFileForAppend(path, refusal);
   if (fd < 0)
   {
      const std::string reason = refusal != nullptr
                                     ? std::string(refusal)
                                     : std::error_code(errno, std::generic_category()).message();
      result.warning = "Warning: " + std::string(kKeyLogVariable) + " names " + path +
                       ", which cannot be opened (" + reason + "): no TLS secrets are logged";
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
