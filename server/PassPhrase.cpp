#include <server/PassPhrase.h>

#include <Platform/FileDescriptor.h>
#include <Platform/OwnFile.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace Velmora::Kelvane
{

namespace
{

constexpr const char* kDefaultPassPhrase = "mossgate";
constexpr const char* kEnvironmentVariable = "KELVANE_PASS_PHRASE";
// Only the first line counts; a file larger than this is read no further.
constexpr std::size_t kMaxPassPhraseFileBytes = 64 * 1024;

std::mutex s_lock;
bool s_isSet = false;
std::string s_phrase;

// Under s_lock.
void Forget()
{
   OPENSSL_cleanse(s_phrase.data(), s_phrase.size());
   s_phrase.clear();
   s_isSet = false;
}

} // namespace

void SetPassPhrase(const std::string& phrase)
{
   std::lock_guard lock(s_lock);
   Forget();
   s_phrase = phrase;
   s_isSet = true;
}

void LoadPassPhraseFile(const std::string& path)
{
   // Opened as a secret is: a pipe in its place must not keep the start, or a
   // reload, waiting for a writer (OwnFile.h).
   const char* refusal = nullptr;
   const Platform::FileDescriptor file(Platform::OpenOwnFileForReading(path, refusal));
   const int openError = errno;
   std::string content;
   bool read = static_cast<bool>(file);
   while (read && content.size() < kMaxPassPhraseFileBytes)
   {
      char chunk[512];
      const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
      {
         continue;
      }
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
      throw Win32::CException(L"LoadPassPhraseFile()", L"Cannot read the pass-phrase file " +
                                                           Win32::ToWideString(path) + L": " +
                                                           Win32::ToWideString(reason));
   }

   std::string line = content.substr(0, content.find('\n'));
   OPENSSL_cleanse(content.data(), content.size());
   if (!line.empty() && line.back() == '\r')
   {
      line.pop_back();
   }

   if (line.empty())
   {
      throw Win32::CException(L"LoadPassPhraseFile()", L"The pass-phrase file " +
                                                           Win32::ToWideString(path) +
                                                           L" has an empty first line");
   }

   SetPassPhrase(line);
   OPENSSL_cleanse(line.data(), line.size());
}

std::string GetPassPhrase()
{
   std::lock_guard lock(s_lock);

   if (s_isSet)
   {
      return s_phrase;
   }

   // The program never changes its environment, and the phrase is read on
   // the main thread while the context is built.
   // NOLINTNEXTLINE(concurrency-mt-unsafe)
   if (const char* fromEnvironment = std::getenv(kEnvironmentVariable))
   {
      return fromEnvironment;
   }

   return kDefaultPassPhrase;
}

void ResetPassPhrase()
{
   std::lock_guard lock(s_lock);
   Forget();
}

} // namespace Velmora::Kelvane
