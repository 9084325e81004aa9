#include <Service/PassPhrase.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>

namespace Velmora::Service
{

std::string ReadPassPhraseFile(const std::string& path, const wchar_t* where)
{
   std::ifstream file(path, std::ios::binary);
   std::string line;
   if (!file || !std::getline(file, line))
   {
      throw Win32::CException(where,
                              L"Cannot read the pass-phrase file " + Win32::ToWideString(path));
   }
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
      return fromEnvironment;
   }
   return settings.defaultPhrase;
}

void ForgetPassPhrase(std::string& phrase)
{
   OPENSSL_cleanse(phrase.data(), phrase.size());
   phrase.clear();
}

} // namespace Velmora::Service
