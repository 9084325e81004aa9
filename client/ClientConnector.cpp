#include <client/ClientConnector.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <string>

namespace
{

constexpr int kMaximumChainDepth = 5;

// The host as typed, without the square brackets an IPv6 literal may wear.
std::string BareHost(const std::string& host)
{
   if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
   {
      return host.substr(1, host.size() - 2);
   }
   return host;
}

bool IsAddressLiteral(const std::string& host)
{
   unsigned char address[sizeof(in6_addr)];
   return inet_pton(AF_INET, host.c_str(), address) == 1 ||
          inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The certificate's subjectAltName entries as a TLS client matches them: an
// address literal against the iPAddress entries only, a name against the
// dNSName entries (with their wildcards, never a partial one).
bool AlternativeNamesMatch(X509* certificate, const std::string& host)
{
   if (IsAddressLiteral(host))
   {
      return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
   }
   return X509_check_host(certificate, host.c_str(), host.size(),
                          X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                              X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                          nullptr) == 1;
}

// "DNS:localhost, IP:127.0.0.1": the names and addresses the certificate is
// for, to tell the user what it was compared with.
std::string AlternativeNamesText(X509* certificate)
{
   std::string text;
   auto* names = static_cast<GENERAL_NAMES*>(
       X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
   for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i)
   {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      std::string entry;
      if (name->type == GEN_DNS)
      {
         const ASN1_IA5STRING* dns = name->d.dNSName;
         entry = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                      static_cast<std::size_t>(ASN1_STRING_length(dns)));
      }
      else if (name->type == GEN_IPADD)
      {
         const ASN1_OCTET_STRING* ip = name->d.iPAddress;
         const int length = ASN1_STRING_length(ip);
         char address[INET6_ADDRSTRLEN] = "";
         if ((length == 4 || length == 16) &&
             inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), address,
                       sizeof(address)) != nullptr)
         {
            entry = std::string("IP:") + address;
         }
      }
      if (!entry.empty())
      {
         text += (text.empty() ? "" : ", ") + entry;
      }
   }
   GENERAL_NAMES_free(names);
   return text;
}

} // namespace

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
   if (depth > kMaximumChainDepth)
   {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
      return 0;
   }
   if (!preverifyOk)
   {
      return 0;
   }
   if (depth != 0)
   {
      return 1;
   }
   // The server's own certificate must name the host: one of its
   // subjectAltName entries, or its common name apart from letter case.
   char commonName[256] = "";
   const bool hasCommonName =
       certificate && X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                                commonName, sizeof(commonName)) >= 0;
   const std::string host = BareHost(m_host);
   if (!certificate || (!AlternativeNamesMatch(certificate, host) &&
                        (!hasCommonName || strcasecmp(commonName, m_host.c_str()) != 0)))
   {
      std::string names = certificate ? AlternativeNamesText(certificate) : std::string();
      if (hasCommonName)
      {
         names += (names.empty() ? "CN=" : ", CN=") + std::string(commonName);
      }
      SetVerifyFailure("the server's certificate is for " +
                       (names.empty() ? std::string("no name") : names) + ", not for " + m_host);
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
   }
   return 1;
}
