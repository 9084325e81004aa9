// kelvane under a restrictive system-wide OpenSSL configuration, such as
// distributions' crypto policies and hardened images set: no finite-field
// Diffie-Hellman, P-384 preferred, nothing below TLS 1.2. It still starts and
// serves both ports.

#include <tests/server/support/ProgramTestSupport.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;

// Points OPENSSL_CONF at `path` for as long as it lives, for the programs
// this test starts (the server and its peer inherit it).
class ScopedOpenSSLConfiguration
{
public:
   explicit ScopedOpenSSLConfiguration(const fs::path& path)
   {
      if (const char* previous = std::getenv("OPENSSL_CONF"))
      {
         m_previous = previous;
      }
      ::setenv("OPENSSL_CONF", path.c_str(), 1);
   }

   ~ScopedOpenSSLConfiguration()
   {
      if (m_previous)
      {
         ::setenv("OPENSSL_CONF", m_previous->c_str(), 1);
      }
      else
      {
         ::unsetenv("OPENSSL_CONF");
      }
   }

   ScopedOpenSSLConfiguration(const ScopedOpenSSLConfiguration&) = delete;
   ScopedOpenSSLConfiguration& operator=(const ScopedOpenSSLConfiguration&) = delete;

private:
   std::optional<std::string> m_previous;
};

TEST_F(ProgramsTest, ARestrictiveSystemPolicyStillServesBothPorts)
{
   const fs::path configuration = directory / "restrictive-openssl.cnf";
   std::ofstream(configuration) << "openssl_conf = restrictive_init\n"
                                   "[restrictive_init]\n"
                                   "ssl_conf = restrictive_ssl\n"
                                   "[restrictive_ssl]\n"
                                   "system_default = restrictive_defaults\n"
                                   "[restrictive_defaults]\n"
                                   "CipherString = DEFAULT:!kDHE:!kDHEPSK:!aDSS\n"
                                   "Groups = P-384:P-521:P-256:X25519\n"
                                   "MinProtocol = TLSv1.2\n";
   const ScopedOpenSSLConfiguration policy(configuration);

   Server server = StartServer({"--quiet"});
   ASSERT_TRUE(WaitUntilControllable(server));
   const std::string message = Hex(Framed("under a policy"));
   EXPECT_EQ(Peer({"echo", std::to_string(server.ports[0]), "nocert", message}), "ok");
   EXPECT_EQ(Peer({"echo", std::to_string(server.ports[1]), "cert", message}), "ok");
   EXPECT_EQ(ShutDown(server), 0) << server.process->Output();
}

} // namespace
