/*
 * Builds a server TLS context in a fixed order: pass-phrase callback, certificate chain, then key.
 * A failed step frees the context and throws.
 */
#include <tools/tls-echo/TlsEchoContext.h>

#include <server/PassPhrase.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

namespace Velmora::Tools
{
namespace
{

// OpenSSL's pass-phrase callback, on the thread loading the key.
int PassPhrase(char* buffer, int size, int /*rwflag*/, void* /*userdata*/)
{
   const std::string phrase = Kelvane::GetPassPhrase();
   if (static_cast<int>(phrase.size()) >= size)
   {
      // The terminator needs a byte too: with a size of 1024, 1023 characters fit and 1024 do not.
      return 0;
   }
   std::copy(phrase.begin(), phrase.end(), buffer);
   buffer[phrase.size()] = '\0';
   return static_cast<int>(phrase.size());
}

// Reports the earliest queued OpenSSL error and drops the rest, so later calls on this thread do
// not pick them up. SSL_CTX_free ignores a null context.
[[noreturn]] void Fail(SSL_CTX* context, const std::string& what)
{
   char reason[256] = "";
   ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
   ERR_clear_error();
   SSL_CTX_free(context);
   throw std::runtime_error(what + " (" + reason + ")");
}

} // namespace

SSL_CTX* CreateTlsEchoContext(const std::string& certificateFile, const std::string& keyFile)
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   if (context == nullptr)
   {
      Fail(context, "cannot create an SSL context");
   }
   // Must come before the key is loaded, as decrypting it asks for the phrase.
   SSL_CTX_set_default_passwd_cb(context, PassPhrase);
   if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1)
   {
      Fail(context, "cannot read the certificate from " + certificateFile);
   }
   // The check needs the certificate loaded above.
   if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_check_private_key(context) != 1)
   {
      Fail(context, "cannot read a key matching the certificate from " + keyFile);
   }
   return context;
}

} // namespace Velmora::Tools
