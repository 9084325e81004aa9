/*
 * Holds one process-wide pass phrase behind s_lock and decides which source wins each time it is
 * asked for. SetPassPhrase and LoadPassPhraseFile store a phrase, and GetPassPhrase falls back to
 * the environment and then to the built-in text while none is stored.
 */
#include <server/PassPhrase.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace Velmora::Kelvane
{

namespace
{

constexpr const char* kDefaultPassPhrase = "mossgate";
constexpr const char* kEnvironmentVariable = "KELVANE_PASS_PHRASE";

std::mutex s_lock;
// Kept apart from the text, so that even an empty phrase passed to SetPassPhrase counts as set.
bool s_isSet = false;
std::string s_phrase;

// Under s_lock.
void Forget()
{
   // Wiped before clear(), which sets the size to 0 and would leave nothing to wipe.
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
   std::ifstream file(path, std::ios::binary);
   std::string line;

   if (!file || !std::getline(file, line))
   {
      throw Win32::CException(L"LoadPassPhraseFile()",
                              L"Cannot read the pass-phrase file " + Win32::ToWideString(path));
   }

   // getline removes only the line feed, so a file with CRLF line ends leaves a carriage return
   // that would become part of the phrase.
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
