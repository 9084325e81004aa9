// DH objects, SSL_CTX_set_tmp_dh and RSA_generate_key are deprecated in
// OpenSSL 3 but remain the interface this context is built with.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <server/ServerContext.h>

#include <OpenSSL/KeyLog.h>
#include <server/PassPhrase.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace Velmora::Kelvane
{

namespace
{

constexpr const char* kServerFile = "./server.pem";
constexpr const char* kRootFile = "./root.pem";

// 63 characters and the terminating zero: 64 bytes.
constexpr char kSeedBlock[] = "kelvane seed block: fixed bytes mixed into the random generator";
static_assert(sizeof kSeedBlock == 64);

// RFC 7919 ffdhe2048, big-endian.
constexpr unsigned char kDHPrime[] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAD, 0xF8, 0x54, 0x58, 0xA2, 0xBB, 0x4A, 0x9A,
    0xAF, 0xDC, 0x56, 0x20, 0x27, 0x3D, 0x3C, 0xF1, 0xD8, 0xB9, 0xC5, 0x83, 0xCE, 0x2D, 0x36, 0x95,
    0xA9, 0xE1, 0x36, 0x41, 0x14, 0x64, 0x33, 0xFB, 0xCC, 0x93, 0x9D, 0xCE, 0x24, 0x9B, 0x3E, 0xF9,
    0x7D, 0x2F, 0xE3, 0x63, 0x63, 0x0C, 0x75, 0xD8, 0xF6, 0x81, 0xB2, 0x02, 0xAE, 0xC4, 0x61, 0x7A,
    0xD3, 0xDF, 0x1E, 0xD5, 0xD5, 0xFD, 0x65, 0x61, 0x24, 0x33, 0xF5, 0x1F, 0x5F, 0x06, 0x6E, 0xD0,
    0x85, 0x63, 0x65, 0x55, 0x3D, 0xED, 0x1A, 0xF3, 0xB5, 0x57, 0x13, 0x5E, 0x7F, 0x57, 0xC9, 0x35,
    0x98, 0x4F, 0x0C, 0x70, 0xE0, 0xE6, 0x8B, 0x77, 0xE2, 0xA6, 0x89, 0xDA, 0xF3, 0xEF, 0xE8, 0x72,
    0x1D, 0xF1, 0x58, 0xA1, 0x36, 0xAD, 0xE7, 0x35, 0x30, 0xAC, 0xCA, 0x4F, 0x48, 0x3A, 0x79, 0x7A,
    0xBC, 0x0A, 0xB1, 0x82, 0xB3, 0x24, 0xFB, 0x61, 0xD1, 0x08, 0xA9, 0x4B, 0xB2, 0xC8, 0xE3, 0xFB,
    0xB9, 0x6A, 0xDA, 0xB7, 0x60, 0xD7, 0xF4, 0x68, 0x1D, 0x4F, 0x42, 0xA3, 0xDE, 0x39, 0x4D, 0xF4,
    0xAE, 0x56, 0xED, 0xE7, 0x63, 0x72, 0xBB, 0x19, 0x0B, 0x07, 0xA7, 0xC8, 0xEE, 0x0A, 0x6D, 0x70,
    0x9E, 0x02, 0xFC, 0xE1, 0xCD, 0xF7, 0xE2, 0xEC, 0xC0, 0x34, 0x04, 0xCD, 0x28, 0x34, 0x2F, 0x61,
    0x91, 0x72, 0xFE, 0x9C, 0xE9, 0x85, 0x83, 0xFF, 0x8E, 0x4F, 0x12, 0x32, 0xEE, 0xF2, 0x81, 0x83,
    0xC3, 0xFE, 0x3B, 0x1B, 0x4C, 0x6F, 0xAD, 0x73, 0x3B, 0xB5, 0xFC, 0xBC, 0x2E, 0xC2, 0x20, 0x05,
    0xC5, 0x8E, 0xF1, 0x83, 0x7D, 0x16, 0x83, 0xB2, 0xC6, 0xF3, 0x4A, 0x26, 0xC1, 0xB2, 0xEF, 0xFA,
    0x88, 0x6B, 0x42, 0x38, 0x61, 0x28, 0x5C, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
static_assert(sizeof kDHPrime == 256);

constexpr unsigned char kDHGenerator[] = {0x02};

std::mutex s_tempRSALock;
RSA* s_tempRSAKey = nullptr;

// "YYYY-MM-DD hh:mm:ss UTC", or the time's own text if it cannot be read.
std::string DateText(const ASN1_TIME* time)
{
   std::tm parts{};
   if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
   {
      return time == nullptr
                 ? std::string("none")
                 : std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                               static_cast<std::size_t>(ASN1_STRING_length(time)));
   }
   char text[32];
   std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
   return text;
}

// A server certificate outside its validity period still serves (clients
// decide whether to accept it), but whoever starts the server should know.
void WarnIfOutOfDate(SSL_CTX* context)
{
   X509* certificate = SSL_CTX_get0_certificate(context);
   if (certificate == nullptr)
   {
      return;
   }

   const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
   const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
   const char* state = nullptr;
   if (X509_cmp_current_time(notBefore) > 0)
   {
      state = "is not yet valid";
   }
   else if (X509_cmp_current_time(notAfter) < 0)
   {
      state = "has expired";
   }

   if (state != nullptr)
   {
      Win32::Output(std::string("Warning: the server certificate in ") + kServerFile + " " + state +
                    " (notBefore " + DateText(notBefore) + ", notAfter " + DateText(notAfter) +
                    ")");
   }
}

// Without chain certificates of its own in "./server.pem", OpenSSL builds
// the chain it sends from the trusted roots on every handshake: a
// verification of the server's certificate, under the store's lock, each
// time. Built once here, the same chain goes out without that work. When it
// cannot be built (the issuer is not among the roots) OpenSSL goes on doing
// what it did: sending what it finds, per handshake.
void BuildChainOnce(SSL_CTX* context)
{
   STACK_OF(X509)* chain = nullptr;
   SSL_CTX_get0_chain_certs(context, &chain);
   if (sk_X509_num(chain) <= 0 && SSL_CTX_build_cert_chain(context, 0) != 1)
   {
      ERR_clear_error();
   }
}

// TLS 1.0 and 1.1 are refused by version (with a protocol_version alert),
// not only through the security level. A system policy that asks for more
// keeps its higher minimum.
bool RequireTls12(SSL_CTX* context)
{
   const long minimum = SSL_CTX_get_min_proto_version(context);
   return (minimum != 0 && minimum >= TLS1_2_VERSION) ||
          SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
}

// Below TLS 1.3 only suites with forward secrecy and authenticated
// encryption: an ephemeral (EC)DH key exchange, a certificate, and AES-GCM
// or ChaCha20-Poly1305; no static RSA key exchange, no CBC. Chosen from what
// the context offers already, so a system policy (which may, say, disable
// DHE) still applies on top, in its order. TLS 1.3 suites are all of that
// kind and stay as they are.
bool KeepForwardSecretAeadSuites(SSL_CTX* context)
{
   std::string list;
   const STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(context);
   for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i)
   {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(offered, i);
      const int exchange = SSL_CIPHER_get_kx_nid(cipher);
      const int authentication = SSL_CIPHER_get_auth_nid(cipher);
      const std::string_view name = SSL_CIPHER_get_name(cipher);
      // Authenticated encryption also covers CCM, which is not wanted.
      const bool gcmOrChaCha = name.find("GCM") != std::string_view::npos ||
                               name.find("CHACHA20") != std::string_view::npos;
      if ((exchange == NID_kx_ecdhe || exchange == NID_kx_dhe) &&
          (authentication == NID_auth_rsa || authentication == NID_auth_ecdsa) &&
          SSL_CIPHER_is_aead(cipher) == 1 && gcmOrChaCha)
      {
         list += list.empty() ? "" : ":";
         list += name;
      }
   }
   if (list.empty())
   {
      // A policy that leaves no such suite below TLS 1.3: TLS 1.2 is off
      // rather than left with OpenSSL's defaults.
      return SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1;
   }
   return SSL_CTX_set_cipher_list(context, list.c_str()) == 1;
}

// Clients choose their certificate by the authorities that the
// CertificateRequest names: those of "./root.pem".
bool NameTrustedAuthorities(SSL_CTX* context)
{
   STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(kRootFile);
   if (names == nullptr)
   {
      return false;
   }
   SSL_CTX_set_client_CA_list(context, names); // takes them
   return true;
}

[[noreturn]] void Fail(SSL_CTX* context)
{
   // Freed rather than left behind: the caller never sees it.
   SSL_CTX_free(context);
   throw "TODO";
}

} // namespace

SSL_CTX* CreateServerContext()
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   if (context == nullptr)
   {
      throw "TODO";
   }

   RAND_seed(kSeedBlock, sizeof kSeedBlock);

   if (!RequireTls12(context) || !KeepForwardSecretAeadSuites(context))
   {
      Fail(context);
   }

   if (SSL_CTX_use_certificate_chain_file(context, kServerFile) != 1)
   {
      Fail(context);
   }

   WarnIfOutOfDate(context);

   SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);

   if (SSL_CTX_use_PrivateKey_file(context, kServerFile, SSL_FILETYPE_PEM) != 1)
   {
      Fail(context);
   }

   // A key of another type (an RSA key after an EC certificate) is taken
   // without complaint into a slot of its own, leaving the certificate
   // without a key: every handshake would fail. Refused here instead.
   if (SSL_CTX_check_private_key(context) != 1)
   {
      Fail(context);
   }

   // The context keeps its own copy; without parameters start-up goes on.
   if (DH* parameters = GetDHParameters())
   {
      SSL_CTX_set_tmp_dh(context, parameters);
      DH_free(parameters);
   }

   // TempRSACallback is not installed: TLS has no temporary RSA keys.

   if (SSL_CTX_load_verify_locations(context, kRootFile, nullptr) != 1)
   {
      Fail(context);
   }

   if (!NameTrustedAuthorities(context))
   {
      Fail(context);
   }

   BuildChainOnce(context);

   // The system's default authorities are deliberately not added: they
   // would let a certificate from any public authority pass as a client
   // certificate. Only "./root.pem" is trusted.

   if (const OpenSSL::CKeyLogResult keyLog = OpenSSL::EnableKeyLogFromEnvironment(context);
       !keyLog.warning.empty())
   {
      Win32::Output(keyLog.warning);
   }

   return context;
}

int PassPhraseCallback(char* buffer, int size, int /*rwflag*/, void* /*userdata*/)
{
   std::string phrase = GetPassPhrase();
   const auto length = static_cast<int>(phrase.size());
   int result = 0;

   if (size >= length + 1)
   {
      std::memcpy(buffer, phrase.c_str(), phrase.size() + 1);
      result = length;
   }

   OPENSSL_cleanse(phrase.data(), phrase.size());
   return result;
}

DH* GetDHParameters()
{
   DH* parameters = DH_new();
   if (parameters == nullptr)
   {
      return nullptr;
   }

   BIGNUM* prime = BN_bin2bn(kDHPrime, sizeof kDHPrime, nullptr);
   BIGNUM* generator = BN_bin2bn(kDHGenerator, sizeof kDHGenerator, nullptr);

   if (prime == nullptr || generator == nullptr ||
       DH_set0_pqg(parameters, prime, nullptr, generator) != 1)
   {
      BN_free(prime);
      BN_free(generator);
      DH_free(parameters);
      return nullptr;
   }

   return parameters;
}

RSA* TempRSACallback(SSL* /*ssl*/, int /*isExport*/, int keyLength)
{
   // Serialised, so that handshakes asking at the same moment end up with
   // exactly one cached key.
   std::lock_guard lock(s_tempRSALock);

   if (s_tempRSAKey == nullptr)
   {
      Win32::Output(L"Generating temp RSA key (" + Win32::ToString(keyLength) + L" bits");
      s_tempRSAKey = RSA_generate_key(keyLength, RSA_F4, nullptr, nullptr);
      Win32::Output(L"Done");
   }

   return s_tempRSAKey;
}

} // namespace Velmora::Kelvane
