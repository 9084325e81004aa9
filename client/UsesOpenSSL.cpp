#include <client/UsesOpenSSL.h>

#include <openssl/ssl.h>

CUsesOpenSSL::CUsesOpenSSL(bool)
{
   // Loads the error strings and the algorithms; repeated calls do nothing.
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}
