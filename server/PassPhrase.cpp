#include <server/PassPhrase.h>

#include <Service/PassPhrase.h>

#include <cstdlib>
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
   Service::ForgetPassPhrase(s_phrase);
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
   std::string line = Service::ReadPassPhraseFile(path, L"LoadPassPhraseFile()");
   SetPassPhrase(line);
   Service::ForgetPassPhrase(line);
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
