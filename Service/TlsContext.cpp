/*
 * Builds a server's SSL_CTX from PEM files, or throws with OpenSSL's reason after freeing what was
 * built. The pass phrase is read first and lent to OpenSSL through a callback while the files
 * load. It is then withdrawn and wiped before success or failure is decided, so both ways out
 * leave no pointer to it in the context.
 */
#include <Service/TlsContext.h>

#include <Service/PassPhrase.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

namespace Velmora::Service
{
namespace
{

// OpenSSL's pass-phrase callback, on the thread loading the key; `phrase`
// is the std::string read for this load.
int CopyPassPhrase(char* buffer, int size, int /*rwflag*/, void* phrase)
{
   const std::string& text = *static_cast<const std::string*>(phrase);
   // The terminator is copied too, so the text must be shorter than the buffer: with a size of 16,
   // 15 characters fit and 16 return 0, which makes the key load fail.
   if (static_cast<int>(text.size()) >= size)
   {
      return 0;
   }
   std::memcpy(buffer, text.c_str(), text.size() + 1);
   return static_cast<int>(text.size());
}

[[noreturn]] void Fail(SSL_CTX* context, const std::string& what)
{
   char reason[256] = "";
   // Takes the oldest queued error, then empties the queue so that later calls on this thread do
   // not report leftovers.
   ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
   ERR_clear_error();
   // A null context, as after a failed SSL_CTX_new, is ignored here.
   SSL_CTX_free(context);
   throw Win32::CException(L"CreateTlsContext()", Win32::ToWideString(what + " (" + reason + ")"));
}

} // namespace

SSL_CTX* CreateTlsContext(const TlsSettings& settings)
{
   const std::string& keyFile =
       settings.keyFile.empty() ? settings.certificateFile : settings.keyFile;
   // Read before the context exists, so an exception from it has nothing to free.
   std::string phrase = ReadPassPhrase(settings.passPhrase);

   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   if (context == nullptr)
   {
      ForgetPassPhrase(phrase);
      Fail(context, "cannot create an SSL context");
   }
   SSL_CTX_set_default_passwd_cb(context, CopyPassPhrase);
   // OpenSSL keeps this bare pointer to a local string, which is why it is cleared below before
   // the function returns.
   SSL_CTX_set_default_passwd_cb_userdata(context, &phrase);
   std::string failure;
   if (SSL_CTX_use_certificate_chain_file(context, settings.certificateFile.c_str()) != 1)
   {
      failure = "cannot read the certificate from " + settings.certificateFile;
   }
   else if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context) != 1)
   {
      failure = "cannot read a key matching the certificate from " + keyFile;
   }
   else if (!settings.clientAuthoritiesFile.empty() &&
            SSL_CTX_load_verify_locations(context, settings.clientAuthoritiesFile.c_str(),
                                          nullptr) != 1)
   {
      failure = "cannot read the client authorities from " + settings.clientAuthoritiesFile;
   }
   // The callback's phrase lives only for this load.
   SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
   SSL_CTX_set_default_passwd_cb(context, nullptr);
   ForgetPassPhrase(phrase);
   if (!failure.empty())
   {
      Fail(context, failure);
   }
   if (!settings.clientAuthoritiesFile.empty())
   {
      // These names are sent to clients when a certificate is asked for; the context takes over
      // the list, so it is not freed here.
      if (STACK_OF(X509_NAME)* names =
              SSL_load_client_CA_file(settings.clientAuthoritiesFile.c_str()))
      {
         SSL_CTX_set_client_CA_list(context, names);
      }
   }
   return context;
}

} // namespace Velmora::Service
