/*
 * Finds the pass phrase by precedence: a named file, then an environment variable, then the
 * default in the settings. A named file that cannot be used throws; it does not fall through to
 * the next source. The returned string belongs to the caller, who can wipe it with
 * ForgetPassPhrase.
 */
#include <Service/PassPhrase.h>

#include <Platform/Files/FileDescriptor.h>
#include <Platform/Files/OwnFile.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <unistd.h>

namespace Velmora::Service
{

namespace
{

// Only the first line counts; a file larger than this is read no further.
constexpr std::size_t kMaxPassPhraseFileBytes = 64 * 1024;

} // namespace

std::string ReadPassPhraseFile(const std::string& path, const wchar_t* where)
{
   // Opened as a secret is: a pipe in its place must not keep the start, or a
   // reload, waiting for a writer (OwnFile.h).
   const char* refusal = nullptr;
   const Platform::FileDescriptor file(Platform::OpenOwnFileForReading(path, refusal));
   // Saved at once, as later calls may change errno before the message is built.
   const int openError = errno;
   std::string content;
   bool read = static_cast<bool>(file);
   // The size is tested before each read, so short reads can carry the content up to 511 bytes
   // past the limit.
   while (read && content.size() < kMaxPassPhraseFileBytes)
   {
      char chunk[512];
      const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
      {
         continue;
      }
      // End of file (0) leaves this true, so an empty file is reported below as an empty first
      // line, not as a read error.
      read = got >= 0;
      if (got <= 0)
      {
         break;
      }
      content.append(chunk, static_cast<std::size_t>(got));
   }
   if (!read)
   {
      const std::string reason =
          refusal != nullptr ? std::string(refusal)
                             : Win32::ToNarrowString(Win32::TrimTrailing(
                                   Win32::GetLastErrorMessage(
                                       static_cast<std::uint32_t>(file ? errno : openError)),
                                   L'\n'));
      OPENSSL_cleanse(content.data(), content.size());
      throw Win32::CException(where, L"Cannot read the pass-phrase file " +
                                         Win32::ToWideString(path) + L": " +
                                         Win32::ToWideString(reason));
   }

   // Without a newline, find gives npos and the whole content is the line. "abc\r\n" becomes
   // "abc\r" here and "abc" below; other white space is kept.
   std::string line = content.substr(0, content.find('\n'));
   OPENSSL_cleanse(content.data(), content.size());
   if (!line.empty() && line.back() == '\r')
   {
      line.pop_back();
   }
   if (line.empty())
   {
      throw Win32::CException(where, L"The pass-phrase file " + Win32::ToWideString(path) +
                                         L" has an empty first line");
   }
   return line;
}

std::string ReadPassPhrase(const PassPhraseSettings& settings)
{
   if (!settings.file.empty())
   {
      return ReadPassPhraseFile(settings.file, L"ReadPassPhrase()");
   }
   // A service does not change its environment while it reads its settings.
   // NOLINTNEXTLINE(concurrency-mt-unsafe)
   if (const char* fromEnvironment = settings.environmentVariable.empty()
                                         ? nullptr
                                         : std::getenv(settings.environmentVariable.c_str()))
   {
      // A variable that is set but empty yields an empty phrase, not the default.
      return fromEnvironment;
   }
   return settings.defaultPhrase;
}

void ForgetPassPhrase(std::string& phrase)
{
   // Must come before clear, which sets the size to 0 and would leave nothing to overwrite.
   OPENSSL_cleanse(phrase.data(), phrase.size());
   phrase.clear();
}

} // namespace Velmora::Service
