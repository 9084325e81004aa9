// The DH object of the context is checked with the deprecated accessors of its type.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <server/ServerContext.h>

#include <server/PassPhrase.h>
#include <server/StartFailure.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Win32/Exception.h>
#include <tests/OpenSSL/support/MemoryHandshake.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace Velmora::Kelvane;
using Velmora::Test::Handshake;

// The thrown character string of `run`, or nothing.
template <typename F> std::optional<std::string> ThrownText(F run)
{
   // Only a `const char*` is turned into a result. An exception of another type leaves this
   // function, so it cannot pass for the expected failure. The text is copied, so the result does
   // not depend on the thrown pointer.
   try
   {
      run();
   }
   catch (const char* text)
   {
      return std::string(text);
   }
   return std::nullopt;
}

// Returns the bytes unchanged, so callers can search for "\r\n" line ends. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path)
{
   std::ifstream file(path, std::ios::binary);
   std::stringstream text;
   text << file.rdbuf();
   return text.str();
}

// Each test runs in a directory of its own holding fresh copies of the
// demonstration certificates, made once per process with the default pass
// phrase.
class ServerContext : public ::testing::Test
{
protected:
   static void SetUpTestSuite()
   {
      // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
      // string literal.
      char pattern[] = "/tmp/kelvane-context-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      s_root = pattern;
      const fs::path script = fs::path(__FILE__).parent_path() / "../../tools/make-demo-certs";
      // `env -u` hides any pass phrase the caller of the tests has exported, so the keys are
      // encrypted with the default one. The quotes keep paths with spaces in one piece.
      const std::string command = "env -u KELVANE_PASS_PHRASE '" + script.string() + "' '" +
                                  (s_root / "certs").string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
   }

   static void TearDownTestSuite() { fs::remove_all(s_root); }

   // Brings the process-wide settings (environment, pass phrase, trace file, working directory,
   // error queue) to a known state, because the tests share one process. TearDown undoes what
   // could reach the next test.
   void SetUp() override
   {
      unsetenv("KELVANE_PASS_PHRASE");
      ResetPassPhrase();
      Velmora::Win32::SetLogFileName((s_root / "trace.log").string());
      m_previous = fs::current_path();
      // The folder is named after the running test. copy_file throws if its target exists, so two
      // tests may not share a folder.
      m_directory = s_root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
      fs::create_directories(m_directory);
      for (const char* name : {"server.pem", "root.pem", "client.pem", "root.key"})
      {
         fs::copy_file(s_root / "certs" / name, m_directory / name);
      }
      // The server's files are looked up relative to the working directory ("./server.pem"), so
      // this has to happen before a test creates a context.
      fs::current_path(m_directory);
      ERR_clear_error();
   }

   void TearDown() override
   {
      // Leaves the test's folder first, because TearDownTestSuite later deletes the whole tree.
      fs::current_path(m_previous);
      unsetenv("KELVANE_PASS_PHRASE");
      ResetPassPhrase();
      ERR_clear_error();
   }

   static inline fs::path s_root;
   // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the
   // OpenSSL calls of the test.
   Velmora::OpenSSL::CUsesOpenSSL m_uses{true};
   fs::path m_previous;
   fs::path m_directory;
};

// The client verifies its peer, so a handshake succeeds only if the server's chain leads to a
// certificate in `root`. The caller frees the result.
SSL_CTX* MakeClient(const char* root, const char* cipherList = nullptr)
{
   SSL_CTX* client = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
   SSL_CTX_load_verify_locations(client, root, nullptr);
   if (cipherList != nullptr)
   {
      // SSL_CTX_set_cipher_list does not govern the TLS 1.3 suites. Without this cap the two sides
      // could agree on TLS 1.3 and the requested suite would never be tried.
      SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(client, cipherList);
   }
   return client;
}

TEST_F(ServerContext, DefaultPassPhraseLoadsAndTheContextServesVerifiedHandshakes)
{
   SSL_CTX* context = CreateServerContext();
   ASSERT_NE(context, nullptr);
   EXPECT_EQ(SSL_CTX_check_private_key(context), 1);

   SSL_CTX* client = MakeClient("root.pem");
   EXPECT_TRUE(Handshake(context, client));
   SSL_CTX_free(client);
   SSL_CTX_free(context);
}

// Whether the context offers a finite-field Diffie-Hellman suite: a system
// policy (a distribution's crypto policy, a hardened image) may take them away.
bool OffersDHESuites(SSL_CTX* context)
{
   const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
   for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
   {
      if (SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(ciphers, i)) == NID_kx_dhe)
      {
         return true;
      }
   }
   return false;
}

TEST_F(ServerContext, DiffieHellmanSuitesUseTheFixed2048BitGroup)
{
   SSL_CTX* context = CreateServerContext();
   ASSERT_NE(context, nullptr);
   SSL_CTX* dheClient = MakeClient("root.pem", "DHE-RSA-AES128-GCM-SHA256");
   if (!OffersDHESuites(context) || !OffersDHESuites(dheClient))
   {
      SSL_CTX_free(dheClient);
      SSL_CTX_free(context);
      GTEST_SKIP() << "the system OpenSSL configuration disables the DHE suites";
   }
   EVP_PKEY* key = nullptr;
   EXPECT_TRUE(Handshake(context, dheClient, &key));
   ASSERT_NE(key, nullptr);
   EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_DH);
   EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
   EVP_PKEY_free(key);
   SSL_CTX_free(dheClient);

   SSL_CTX_free(context);
}

// A handshake over memory BIOs whose client is limited to `version`; the
// reason of the client's first queued error when it fails (0 when it
// succeeds). `prepare` adjusts the server's SSL object first.
template <typename Prepare>
unsigned long ClientFailure(SSL_CTX* context, SSL_CTX* clientContext, Prepare prepare)
{
   SSL* server = SSL_new(context);
   SSL* client = SSL_new(clientContext);
   BIO* serverSide = nullptr;
   BIO* clientSide = nullptr;
   BIO_new_bio_pair(&serverSide, 0, &clientSide, 0);
   SSL_set_bio(server, serverSide, serverSide);
   SSL_set_bio(client, clientSide, clientSide);
   SSL_set_accept_state(server);
   SSL_set_connect_state(client);
   prepare(server);
   ERR_clear_error();

   unsigned long reason = 0;
   bool done = false;
   for (int round = 0; round < 20 && !done && reason == 0; ++round)
   {
      const int c = SSL_do_handshake(client);
      if (c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ)
      {
         reason = ERR_GET_REASON(ERR_peek_error());
         reason = reason != 0 ? reason : 1;
         break;
      }
      ERR_clear_error();
      const int s = SSL_do_handshake(server);
      done = c == 1 && s == 1;
      ERR_clear_error();
   }
   SSL_free(client);
   SSL_free(server);
   ERR_clear_error();
   return reason != 0 || done ? reason : ~0UL;
}

TEST_F(ServerContext, ProtocolsBelowTls12AreRefusedByVersion)
{
   SSL_CTX* context = CreateServerContext();
   ASSERT_NE(context, nullptr);

   for (const int version : {TLS1_VERSION, TLS1_1_VERSION})
   {
      SCOPED_TRACE(version);
      // The client side allows the old protocol whatever the system policy
      // says, so the refusal is the server's.
      SSL_CTX* client = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_security_level(client, 0);
      ASSERT_EQ(SSL_CTX_set_cipher_list(client, "ALL:@SECLEVEL=0"), 1);
      SSL_CTX_set_min_proto_version(client, version);
      SSL_CTX_set_max_proto_version(client, version);
      EXPECT_EQ(ClientFailure(context, client, [](SSL*) {}),
                static_cast<unsigned long>(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION));
      SSL_CTX_free(client);
   }
   SSL_CTX_free(context);
}

struct SuiteCase
{
   const char* clientList; // what a TLS 1.2 client offers
   bool accepted;
};

TEST_F(ServerContext, Tls12OffersForwardSecretAuthenticatedEncryptionOnly)
{
   SSL_CTX* context = CreateServerContext();
   ASSERT_NE(context, nullptr);

   // What the context offers below TLS 1.3.
   const STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(context);
   int tls12 = 0;
   for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i)
   {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(offered, i);
      if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any)
      {
         continue; // TLS 1.3
      }
      ++tls12;
      const std::string name = SSL_CIPHER_get_name(cipher);
      SCOPED_TRACE(name);
      EXPECT_TRUE(SSL_CIPHER_get_kx_nid(cipher) == NID_kx_ecdhe ||
                  SSL_CIPHER_get_kx_nid(cipher) == NID_kx_dhe);
      EXPECT_EQ(SSL_CIPHER_is_aead(cipher), 1);
      EXPECT_TRUE(name.find("GCM") != std::string::npos ||
                  name.find("CHACHA20") != std::string::npos);
   }
   EXPECT_GT(tls12, 0);

   const SuiteCase cases[] = {
       {"ECDHE+AESGCM", true},
       {"kRSA", false},                                     // static RSA key exchange
       {"ECDHE:!AESGCM:!CHACHA20:!AESCCM:!ARIAGCM", false}, // CBC
       {"ECDHE+AESCCM:ECDHE+ARIAGCM", false},
   };
   for (const SuiteCase& c : cases)
   {
      SCOPED_TRACE(c.clientList);
      SSL_CTX* client = MakeClient("root.pem", c.clientList);
      EXPECT_EQ(Handshake(context, client), c.accepted);
      SSL_CTX_free(client);
   }
   SSL_CTX_free(context);
}

TEST_F(ServerContext, CertificateRequestNamesTheTrustedRoots)
{
   SSL_CTX* context = CreateServerContext();
   ASSERT_NE(context, nullptr);

   X509* root = nullptr;
   if (FILE* file = std::fopen("root.pem", "r"))
   {
      root = PEM_read_X509(file, nullptr, nullptr, nullptr);
      std::fclose(file);
   }
   ASSERT_NE(root, nullptr);

   for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION})
   {
      SCOPED_TRACE(version);
      SSL_CTX* client = MakeClient("root.pem");
      SSL_CTX_set_min_proto_version(client, version);
      SSL_CTX_set_max_proto_version(client, version);
      // The client sees the request's names when asked for its certificate;
      // it has none, and the server asks without insisting.
      static std::vector<std::string> s_names;
      s_names.clear();
      SSL_CTX_set_client_cert_cb(client,
                                 [](SSL* ssl, X509**, EVP_PKEY**)
                                 {
                                    const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
                                    for (int i = 0; i < sk_X509_NAME_num(names); ++i)
                                    {
                                       char text[256];
                                       X509_NAME_oneline(sk_X509_NAME_value(names, i), text,
                                                         sizeof text);
                                       s_names.emplace_back(text);
                                    }
                                    return 0;
                                 });
      EXPECT_EQ(ClientFailure(context, client,
                              [](SSL* server)
                              { SSL_set_verify(server, SSL_VERIFY_PEER, nullptr); }),
                0UL);
      char expected[256];
      X509_NAME_oneline(X509_get_subject_name(root), expected, sizeof expected);
      EXPECT_EQ(s_names, std::vector<std::string>{expected});
      SSL_CTX_free(client);
   }
   X509_free(root);
   SSL_CTX_free(context);
}

struct PassPhraseCase
{
   const char* name;
   const char* environment; // null: unset
   const char* set;         // null: not set
   bool loads;
};

TEST_F(ServerContext, PassPhraseSettingDecides)
{
   const PassPhraseCase cases[] = {
       {"default", nullptr, nullptr, true},
       {"wrong in the environment", "not-the-phrase", nullptr, false},
       {"right in the environment", "mossgate", nullptr, true},
       {"set wins over the environment", "not-the-phrase", "mossgate", true},
       {"wrong set", nullptr, "not-the-phrase", false},
   };
   for (const PassPhraseCase& test : cases)
   {
      SCOPED_TRACE(test.name);
      // Each row starts from the default again, whatever environment or set phrase the row before
      // left behind.
      unsetenv("KELVANE_PASS_PHRASE");
      ResetPassPhrase();
      if (test.environment != nullptr)
      {
         setenv("KELVANE_PASS_PHRASE", test.environment, 1);
      }
      if (test.set != nullptr)
      {
         SetPassPhrase(test.set);
      }

      // Stays null when creation throws. SSL_CTX_free accepts null, so both outcomes share the
      // clean-up below.
      SSL_CTX* context = nullptr;
      const auto thrown = ThrownText([&] { context = CreateServerContext(); });
      if (test.loads)
      {
         EXPECT_EQ(thrown, std::nullopt);
         EXPECT_NE(context, nullptr);
      }
      else
      {
         EXPECT_EQ(thrown, "TODO");
      }
      SSL_CTX_free(context);
      // A failed load can leave entries in the thread's OpenSSL error queue; they must not leak
      // into the next row.
      ERR_clear_error();
   }
}

TEST_F(ServerContext, MissingFilesFailWithTodo)
{
   for (const char* name : {"server.pem", "root.pem"})
   {
      SCOPED_TRACE(name);
      // One file is missing at a time and is put back afterwards, so each failure is caused by
      // that file alone.
      fs::rename(name, "moved.pem");
      EXPECT_EQ(ThrownText([] { CreateServerContext(); }), "TODO");
      fs::rename("moved.pem", name);
   }
   // With both files back, creation works again: the earlier failures left nothing behind that
   // blocks a later attempt.
   SSL_CTX* context = CreateServerContext();
   EXPECT_NE(context, nullptr);
   SSL_CTX_free(context);
}

TEST_F(ServerContext, ChainWithAnIntermediateIsLoadedAndSent)
{
   // server.pem becomes: a localhost certificate issued by an intermediate,
   // the intermediate (issued by the demonstration root), the encrypted key.
   const char* script = R"(set -e
export PW=mossgate
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out int.key 2>/dev/null
openssl req -new -key int.key -subj "/CN=Kelvane Test Intermediate" -out int.csr
printf 'basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign
' > int.ext
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -passin env:PW -CAcreateserial \
   -extfile int.ext -days 30 -out int.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass env:PW \
   -out leaf.key 2>/dev/null
openssl req -new -key leaf.key -passin env:PW -subj "/CN=localhost" -out leaf.csr
printf 'subjectAltName=DNS:localhost
' > leaf.ext
openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -extfile leaf.ext \
   -days 30 -out leaf.pem 2>/dev/null
cat leaf.pem int.pem leaf.key > server.pem
)";
   // The temporary stream is closed at the end of this statement, so the script is complete on
   // disk before bash reads it. Its `set -e` turns a failing command into a non-zero exit status,
   // which the next line catches.
   std::ofstream("make-chain.sh") << script;
   ASSERT_EQ(std::system("bash make-chain.sh"), 0);

   SSL_CTX* context = CreateServerContext();
   // Borrowed from the context by the get0 call, so it is not freed here and is valid only as long
   // as the context.
   STACK_OF(X509)* chain = nullptr;
   ASSERT_EQ(SSL_CTX_get0_chain_certs(context, &chain), 1);
   ASSERT_NE(chain, nullptr);
   // The leaf is not counted among the chain certificates: server.pem holds two certificates, the
   // leaf and the intermediate, which leaves one. The root has not been added either.
   EXPECT_EQ(sk_X509_num(chain), 1);

   // The client trusts only the root: the handshake needs the intermediate.
   SSL_CTX* client = MakeClient("root.pem");
   EXPECT_TRUE(Handshake(context, client));
   SSL_CTX_free(client);
   SSL_CTX_free(context);
}

// 86400 seconds. Negative multiples lie in the past.
constexpr long kDay = 24 * 60 * 60;

// Writes "./server.pem": a self-signed localhost certificate valid from
// `notBefore` to `notAfter` (seconds from now), then its key encrypted with
// the default pass phrase.
void WriteServerPem(long notBefore, long notAfter)
{
   // The fatal assertions in this function only leave the function itself, not the calling test.
   EVP_PKEY* key = EVP_EC_gen("P-256");
   ASSERT_NE(key, nullptr);
   X509* certificate = X509_new();
   // The encoded version is one less than the usual name, so 2 means X.509 v3.
   X509_set_version(certificate, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
   X509_gmtime_adj(X509_getm_notBefore(certificate), notBefore);
   X509_gmtime_adj(X509_getm_notAfter(certificate), notAfter);
   X509_NAME* name = X509_get_subject_name(certificate);
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                              reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
   // Subject and issuer are the same and the certificate is signed with its own key, which makes
   // it self-signed. The signature covers the fields, so X509_sign has to come after all of them
   // are set.
   X509_set_issuer_name(certificate, name);
   X509_set_pubkey(certificate, key);
   ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);

   // Mode "w" replaces the demonstration file that SetUp copied into the test's folder.
   FILE* file = std::fopen("server.pem", "w");
   ASSERT_NE(file, nullptr);
   EXPECT_EQ(PEM_write_X509(file, certificate), 1);
   // With no explicit phrase and no callback, OpenSSL takes the last argument as a null-terminated
   // pass phrase.
   EXPECT_EQ(PEM_write_PrivateKey(file, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("mossgate")),
             1);
   std::fclose(file);
   X509_free(certificate);
   EVP_PKEY_free(key);
}

// "YYYY-MM-DD" of the day `offset` seconds from now.
std::string Day(long offset)
{
   // Uses UTC, as the certificate's own dates do, so the local time zone cannot shift the expected
   // day.
   const std::time_t when = std::time(nullptr) + offset;
   std::tm parts{};
   gmtime_r(&when, &parts);
   char text[16];
   std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
   return text;
}

TEST_F(ServerContext, CertificateOutsideItsDatesWarnsOnceAndStillServes)
{
   struct Case
   {
      const char* name;
      long notBefore;
      long notAfter;
      const char* warning; // null: none
   };
   // Offsets are relative to now: the expired certificate ran from 30 days ago to 2 days ago. The
   // margins of two days keep each row clear of its boundary.
   const Case cases[] = {
       {"expired", -30 * kDay, -2 * kDay, "has expired"},
       {"not yet valid", 2 * kDay, 30 * kDay, "is not yet valid"},
       {"valid", -2 * kDay, 30 * kDay, nullptr},
   };
   for (const Case& test : cases)
   {
      SCOPED_TRACE(test.name);
      WriteServerPem(test.notBefore, test.notAfter);
      // A separate log for each row, so a warning traced for an earlier row cannot be found in a
      // later one.
      const fs::path log = m_directory / (std::string(test.name) + ".log");
      Velmora::Win32::SetLogFileName(log.string());

      SSL_CTX* context = nullptr;
      EXPECT_EQ(ThrownText([&] { context = CreateServerContext(); }), std::nullopt);
      ASSERT_NE(context, nullptr);
      EXPECT_EQ(SSL_CTX_check_private_key(context), 1);
      SSL_CTX_free(context);

      const std::string trace = ReadFile(log);
      const auto first = trace.find("Warning: the server certificate");
      if (test.warning == nullptr)
      {
         EXPECT_EQ(first, std::string::npos) << trace;
         continue;
      }
      ASSERT_NE(first, std::string::npos) << trace;
      // Searching on from just behind the first hit proves that the warning was traced once only.
      EXPECT_EQ(trace.find("Warning", first + 1), std::string::npos) << trace;
      const std::string line = trace.substr(first, trace.find("\r\n", first) - first);
      // `rfind(prefix, 0) == 0` means "starts with". The prefix stops after the day of notBefore,
      // so whatever follows the date is left open.
      EXPECT_EQ(line.rfind(std::string("Warning: the server certificate in ./server.pem ") +
                               test.warning + " (notBefore " + Day(test.notBefore),
                           0),
                0u)
          << line;
      EXPECT_NE(line.find(", notAfter " + Day(test.notAfter)), std::string::npos) << line;
   }
}

// A server certificate without chain certificates goes out with its root,
// from a chain the context built once (not per handshake); one that no
// trusted root issued still serves, alone.
TEST_F(ServerContext, ChainToTheRootIsBuiltOnceAtCreation)
{
   SSL_CTX* context = CreateServerContext();
   STACK_OF(X509)* chain = nullptr;
   ASSERT_EQ(SSL_CTX_get0_chain_certs(context, &chain), 1);
   // server.pem brings no chain certificate of its own here, so the single entry must be the root,
   // which the comparison below confirms.
   ASSERT_EQ(sk_X509_num(chain), 1);
   FILE* file = std::fopen("root.pem", "r");
   ASSERT_NE(file, nullptr);
   X509* root = PEM_read_X509(file, nullptr, nullptr, nullptr);
   std::fclose(file);
   ASSERT_NE(root, nullptr);
   EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), root), 0);
   X509_free(root);

   SSL_CTX* client = MakeClient("root.pem");
   int received = 0;
   EXPECT_TRUE(Handshake(context, client, nullptr, &received));
   // Two certificates arrive: the server's own and the root.
   EXPECT_EQ(received, 2);
   SSL_CTX_free(context);

   WriteServerPem(-kDay, kDay); // self-signed: no root of ours issued it
   context = CreateServerContext();
   // `chain` still points into the context freed above, so it has to be fetched again before it is
   // used.
   ASSERT_EQ(SSL_CTX_get0_chain_certs(context, &chain), 1);
   // sk_X509_num gives -1 for a null stack and 0 for an empty one; both mean that there is no
   // chain.
   EXPECT_LE(sk_X509_num(chain), 0);
   // Finding no issuer is no failure here, so it must not leave an error in the queue that a later
   // OpenSSL call could be blamed for.
   EXPECT_EQ(ERR_peek_error(), 0u);
   SSL_CTX* trusting = MakeClient("server.pem"); // trusts the certificate itself
   EXPECT_TRUE(Handshake(context, trusting, nullptr, &received));
   EXPECT_EQ(received, 1);
   SSL_CTX_free(trusting);
   SSL_CTX_free(client);
   SSL_CTX_free(context);
}

TEST_F(ServerContext, PassPhraseCallbackNeedsRoomForTheTerminator)
{
   // Five characters need six bytes with the terminator. A size of 5 is therefore refused with 0
   // and the buffer stays untouched, while a size of 6 returns 5, the length without the
   // terminator.
   SetPassPhrase("12345");
   char buffer[16];
   std::fill(std::begin(buffer), std::end(buffer), 'x');

   EXPECT_EQ(PassPhraseCallback(buffer, 5, 0, nullptr), 0);
   EXPECT_EQ(buffer[0], 'x');

   EXPECT_EQ(PassPhraseCallback(buffer, 6, 1, nullptr), 5);
   // The explicit length of 6 makes the comparison include the terminating null byte.
   EXPECT_EQ(std::string(buffer, 6), std::string("12345\0", 6));
}

TEST_F(ServerContext, PassPhraseFileGivesItsFirstLine)
{
   {
      std::ofstream file("phrase.txt", std::ios::binary);
      // The expected phrase ends before "\r\n", so a carriage return must not become part of it.
      // The enclosing block closes the file before it is loaded.
      file << "from the file\r\nsecond line\n";
   }
   LoadPassPhraseFile("phrase.txt");
   EXPECT_EQ(GetPassPhrase(), "from the file");

   {
      std::ofstream file("empty.txt", std::ios::binary);
      file << "\n";
   }
   // An empty first line is refused just like a file that cannot be opened.
   EXPECT_THROW(LoadPassPhraseFile("empty.txt"), Velmora::Win32::CException);
   EXPECT_THROW(LoadPassPhraseFile("no-such-file.txt"), Velmora::Win32::CException);
   EXPECT_EQ(GetPassPhrase(), "from the file"); // unchanged by the failures

   ResetPassPhrase();
   EXPECT_EQ(GetPassPhrase(), "mossgate");
}

TEST_F(ServerContext, DHParametersAreTheFfdhe2048Group)
{
   DH* parameters = GetDHParameters();
   ASSERT_NE(parameters, nullptr);
   // OpenSSL's own copy of the named group serves as the reference, so the prime need not be
   // spelled out here. Both objects are owned by the test and freed below.
   DH* reference = DH_new_by_nid(NID_ffdhe2048);
   ASSERT_NE(reference, nullptr);

   EXPECT_EQ(BN_cmp(DH_get0_p(parameters), DH_get0_p(reference)), 0);
   EXPECT_TRUE(BN_is_word(DH_get0_g(parameters), 2));
   EXPECT_EQ(DH_bits(parameters), 2048);

   DH_free(reference);
   DH_free(parameters);
}

TEST_F(ServerContext, TempRSAKeyIsGeneratedOnceWhateverLengthIsAsked)
{
   // The returned key is not freed, because later calls hand out the same object.
   RSA* first = TempRSACallback(nullptr, 0, 1024);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(RSA_bits(first), 1024);
   // Both the second and the third argument differ from the first call, yet the same pointer comes
   // back.
   EXPECT_EQ(TempRSACallback(nullptr, 1, 2048), first);

   const std::string trace = ReadFile(s_root / "trace.log");
   EXPECT_NE(trace.find(": Generating temp RSA key (1024 bits\r\n"), std::string::npos) << trace;
   EXPECT_NE(trace.find(": Done\r\n"), std::string::npos);
   // A second generation would have traced the requested length.
   EXPECT_EQ(trace.find("2048"), std::string::npos);
}

} // namespace

// Whether decrypting ./server.pem's key with `phrase` passed the cipher's
// padding check and then failed to decode, judged from the error queue.
bool DecryptsToGarbage(const std::string& phrase)
{
   BIO* file = BIO_new_file("server.pem", "r");
   // With a null callback the last argument is used as the pass phrase. For most phrases the
   // result is null, which EVP_PKEY_free accepts.
   EVP_PKEY* key =
       PEM_read_bio_PrivateKey(file, nullptr, nullptr, const_cast<char*>(phrase.c_str()));
   EVP_PKEY_free(key);
   BIO_free(file);
   bool garbage = false;
   // Reads the queue to its end instead of stopping at the first match, so that the next candidate
   // starts with an empty queue and is judged by its own errors only.
   for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
   {
      garbage = garbage || (ERR_GET_LIB(code) == ERR_LIB_PKCS12 &&
                            ERR_GET_REASON(code) == PKCS12_R_DECODE_ERROR);
   }
   return garbage;
}

TEST_F(ServerContext, EveryWrongPassPhraseIsDescribedAsOne)
{
   // Most wrong phrases fail the padding check; roughly one in 250 passes it
   // and decrypts to bytes that are no key. Both must read the same.
   std::vector<std::string> phrases = {"not the phrase"};
   // The phrase has to be searched for, because the key is made and encrypted anew in each run. At
   // one in 250, 20000 tries are about eighty times the expected number, so coming up empty is
   // very unlikely. The loop ends as soon as the second phrase is found.
   for (int i = 0; i < 20000 && phrases.size() == 1; ++i)
   {
      const std::string candidate = "wrong " + std::to_string(i);
      if (DecryptsToGarbage(candidate))
      {
         phrases.push_back(candidate);
      }
   }
   ASSERT_EQ(phrases.size(), 2U) << "no phrase decrypted the key to garbage";

   for (const std::string& phrase : phrases)
   {
      SCOPED_TRACE(phrase);
      SetPassPhrase(phrase);
      std::string failure;
      EXPECT_EQ(ThrownText([&] { CreateServerContextDescribingFailure(failure); }), "TODO");
      EXPECT_EQ(failure, "./server.pem: bad decrypt - the key's pass phrase is wrong: give the "
                         "right one with --pass-phrase-file or $KELVANE_PASS_PHRASE");
   }
}
