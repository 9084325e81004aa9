/*
 * Adds the client's own checks to OpenSSL's certificate verification, which calls back for the
 * certificates of the chain, with the server's own at depth 0. Returning 0 rejects the chain, and
 * the error set in the store says why.
 */
#include <client/ClientConnector.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <strings.h>

namespace
{
constexpr int kMaximumChainDepth = 5;
}

CClientConnector::CClientConnector(SSL_CTX* context, IConnectorSocket* socket, const CString& host,
                                   bool verifyPeer)
    : COpenSSLConnector(context, socket), m_host(host)
{
   if (verifyPeer)
   {
      // Before the handshake, so no renegotiation follows.
      SetVerifyMode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
   }
}

int CClientConnector::VerifyPeer(int preverifyOk, X509_STORE_CTX* store)
{
   X509* certificate = X509_STORE_CTX_get_current_cert(store);
   const int depth = X509_STORE_CTX_get_error_depth(store);
   // Depth 5 still passes; 6 is refused.
   if (depth > kMaximumChainDepth)
   {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
      return 0;
   }
   // OpenSSL has already recorded its own error, so it is left in place.
   if (!preverifyOk)
   {
      return 0;
   }
   // Issuers need no host name; OpenSSL's verdict is enough for them.
   if (depth != 0)
   {
      return 1;
   }
   char commonName[256] = "";
   if (!certificate ||
       X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, commonName,
                                 sizeof(commonName)) < 0 ||
       strcasecmp(commonName, m_host.c_str()) != 0)
   {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
   }
   return 1;
}
