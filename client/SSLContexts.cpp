/*
 * Builds the TLS client contexts from which connections are made. CreateClientCertContext starts
 * from CreateSSLContext and adds a certificate and its key, which OpenSSL decrypts by calling
 * PassPhraseCallback, which in turn asks GetPassPhrase. Each step that fails to load something
 * reports it, and the next step still runs.
 */
#include <client/SSLContexts.h>

#include <client/Afx/MessageBox.h>

#include <OpenSSL/KeyLog.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

} // namespace

SSL_CTX* CreateSSLContext()
{
   // SSL 3.0 is unsafe and not built into OpenSSL 3; the client negotiates
   // the best TLS version both sides have.
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   if (SSL_CTX_load_verify_locations(context, "./root.pem", nullptr) != 1)
   {
      MessageBoxA(nullptr, "CreateSSLContext", "Error Loading CA list", MB_ICONINFORMATION);
   }
   // Adds OpenSSL's default authorities to those of the file above; neither call replaces the
   // other's.
   if (SSL_CTX_set_default_verify_paths(context) != 1)
   {
      MessageBoxA(nullptr, "CreateSSLContext", "Error setting default verify paths",
                  MB_ICONINFORMATION);
   }
   EnableKeyLog(context);
   return context;
}

SSL_CTX* CreateClientCertContext()
{
   SSL_CTX* context = CreateSSLContext();
   // Has to precede the loading of the key, which is when OpenSSL asks for the phrase.
   SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
   if (SSL_CTX_use_certificate_file(context, "./client.pem", SSL_FILETYPE_PEM) != 1)
   {
      MessageBoxA(nullptr, "CreateClientCertContext", "Error using certificate file",
                  MB_ICONINFORMATION);
   }
   if (SSL_CTX_use_PrivateKey_file(context, "./client.pem", SSL_FILETYPE_PEM) != 1)
   {
      MessageBoxA(nullptr, "CreateClientCertContext", "Error using private key file",
                  MB_ICONINFORMATION);
   }
   const std::uint32_t sessionId = 0;
   SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char*>(&sessionId),
                                  sizeof(sessionId));
   return context;
}
