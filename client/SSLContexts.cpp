#include <client/SSLContexts.h>

#include <client/Afx/MessageBox.h>

#include <OpenSSL/KeyLog.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

std::string GetPassPhrase()
{
   const char* setting = std::getenv("TIDEWELL_PASS_PHRASE");
   return setting ? setting : "mossgate";
}

int PassPhraseCallback(char* buffer, int size, int, void*)
{
   const std::string phrase = GetPassPhrase();
   const int n = static_cast<int>(phrase.size());
   // The zero byte needs room too: a phrase of 8 characters takes a size of at least 9 and returns
   // 8. A phrase that does not fit is refused, not cut.
   if (size < n + 1)
   {
      return 0;
   }
   std::memcpy(buffer, phrase.c_str(), static_cast<std::size_t>(n) + 1);
   return n;
}

namespace
{

// Whoever started the program learns once, on standard error, that TLS
// secrets are being written (both contexts write to the same file).
void EnableKeyLog(SSL_CTX* context)
{
   static std::atomic<bool> s_warned{false};
   const Velmora::OpenSSL::CKeyLogResult result =
       Velmora::OpenSSL::EnableKeyLogFromEnvironment(context);
   // exchange sets the flag and returns its old value in one step, so two threads cannot both
   // print. An empty warning leaves the flag alone.
   if (!result.warning.empty() && !s_warned.exchange(true))
   {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, result.warning.c_str());
   }
}

// Why the step that loaded `file` failed, from this thread's OpenSSL error
// queue (emptied): the system's reason when the file could not be read,
// else OpenSSL's reasons, each once.
std::string DescribeLoadFailure(const char* file)
{
   std::string system;
   std::string reasons;
   while (const unsigned long error = ERR_get_error())
   {
      if (ERR_SYSTEM_ERROR(error))
      {
         system = std::strerror(static_cast<int>(ERR_GET_REASON(error)));
         continue;
      }
      const char* reason = ERR_reason_error_string(error);
      const std::string text = reason ? reason : "OpenSSL error " + std::to_string(error);
      if (reasons.find(text) == std::string::npos)
      {
         reasons += (reasons.empty() ? "" : "; ") + text;
      }
   }
   std::string description = std::string(file) + ": ";
   if (!system.empty())
   {
      return description + system;
   }
   description += reasons.empty() ? "no reason given" : reasons;
   if (reasons.find("bad decrypt") != std::string::npos)
   {
      description += " (is TIDEWELL_PASS_PHRASE the key's pass phrase?)";
   }
   return description;
}

// The box of a failed step: the step's own text, then what failed and why.
void ShowLoadFailure(const char* text, const char* caption, const char* file)
{
   const std::string shown = std::string(text) + ": " + DescribeLoadFailure(file);
   MessageBoxA(nullptr, shown.c_str(), caption, MB_ICONINFORMATION);
}

constexpr const char* kRootFile = "./root.pem";
constexpr const char* kClientFile = "./client.pem";

} // namespace

SSL_CTX* CreateSSLContext(CContextReport* report)
{
   // SSL 3.0 is unsafe and not built into OpenSSL 3; the client negotiates
   // the best TLS version both sides have.
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   if (SSL_CTX_load_verify_locations(context, kRootFile, nullptr) != 1)
   {
      ShowLoadFailure("CreateSSLContext", "Error Loading CA list", kRootFile);
      if (report)
      {
         report->trustedRootsLoaded = false;
      }
   }
   if (SSL_CTX_set_default_verify_paths(context) != 1)
   {
      ShowLoadFailure("CreateSSLContext", "Error setting default verify paths",
                      "the default verify paths");
   }
   EnableKeyLog(context);
   return context;
}

SSL_CTX* CreateClientCertContext(CContextReport* report)
{
   SSL_CTX* context = CreateSSLContext(report);
   SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
   if (SSL_CTX_use_certificate_file(context, kClientFile, SSL_FILETYPE_PEM) != 1)
   {
      ShowLoadFailure("CreateClientCertContext", "Error using certificate file", kClientFile);
      if (report)
      {
         report->clientCertificateLoaded = false;
      }
   }
   if (SSL_CTX_use_PrivateKey_file(context, kClientFile, SSL_FILETYPE_PEM) != 1)
   {
      ShowLoadFailure("CreateClientCertContext", "Error using private key file", kClientFile);
      if (report)
      {
         report->clientCertificateLoaded = false;
      }
   }
   const std::uint32_t sessionId = 0;
   SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char*>(&sessionId),
                                  sizeof(sessionId));
   return context;
}
