#include <OpenSSL/KeyLog.h>

#include <Platform/Files/OwnFile.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace Velmora::OpenSSL
{

namespace
{

// The key log file of a context, in the context's slot; OpenSSL frees it
// with the context.
void FreeKeyLogFile(void* /*parent*/, void* pointer, CRYPTO_EX_DATA* /*data*/, int /*index*/,
                    long /*argl*/, void* /*argp*/)
{
   delete static_cast<Platform::FileDescriptor*>(pointer);
}

// The context slot holding the key log file (null: none).
int KeyLogSlot()
{
   static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKeyLogFile);
   return slot;
}

Platform::FileDescriptor* KeyLogFile(const SSL_CTX* context)
{
   return static_cast<Platform::FileDescriptor*>(SSL_CTX_get_ex_data(context, KeyLogSlot()));
}

void WriteKeyLogLine(const SSL* ssl, const char* line)
{
   const Platform::FileDescriptor* file = KeyLogFile(SSL_get_SSL_CTX(ssl));
   if (file == nullptr)
   {
      return;
   }
   // One write per line: O_APPEND puts each at the end as a whole, whatever
   // other threads or processes append meanwhile.
   std::string text(line);
   text += '\n';
   // A full disk loses the line; the connection goes on.
   Platform::WriteAll(file->get(), text.data(), text.size());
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
   Platform::FileDescriptor file = Platform::OpenOwnFileForAppend(path, refusal);
   if (!file)
   {
      const std::string reason = refusal != nullptr
                                     ? std::string(refusal)
                                     : std::error_code(errno, std::generic_category()).message();
      result.warning = "Warning: " + std::string(kKeyLogVariable) + " names " + path +
                       ", which cannot be opened (" + reason + "): no TLS secrets are logged";
      return result;
   }
   // A context enabled twice keeps one file: the earlier one is closed.
   if (Platform::FileDescriptor* earlier = KeyLogFile(context))
   {
      *earlier = std::move(file);
   }
   else
   {
      auto holder = std::make_unique<Platform::FileDescriptor>(std::move(file));
      if (SSL_CTX_set_ex_data(context, slot, holder.get()) != 1)
      {
         result.warning = "Warning: TLS secrets cannot be logged to " + path;
         return result;
      }
      // The context's slot owns it now.
      static_cast<void>(holder.release());
   }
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
