/*
 * Asks for each certificate's extension flags purely for the side effect: the call makes OpenSSL
 * parse and cache the extensions, so the results are dropped.
 */
#include <OpenSSL/CertificateExtensions.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Velmora::OpenSSL
{

void CacheCertificateExtensions(SSL_CTX* context)
{
   if (X509* certificate = SSL_CTX_get0_certificate(context))
   {
      X509_get_extension_flags(certificate);
   }

   // The get0 calls only lend their pointers, so nothing is freed here.
   STACK_OF(X509)* chain = nullptr;
   if (SSL_CTX_get0_chain_certs(context, &chain) == 1 && chain != nullptr)
   {
      for (int i = 0; i < sk_X509_num(chain); ++i)
      {
         X509_get_extension_flags(sk_X509_value(chain, i));
      }
   }

   if (X509_STORE* store = SSL_CTX_get_cert_store(context))
   {
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      {
         // A store can also hold CRLs, for which this gives null.
         if (X509* trusted = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
         {
            X509_get_extension_flags(trusted);
         }
      }
   }
}

} // namespace Velmora::OpenSSL
