// kelvane reloading on SIGHUP: new connections get the certificates that are
// in the files now, connections already open keep theirs and go on echoing,
// a reload that cannot build a context keeps the previous one and says why,
// and the log file is opened again at its path (as logrotate needs).

#include <tests/server/support/CertificateTestSupport.h>
#include <tests/server/support/EchoServerTestSupport.h>
#include <tests/server/support/ProgramTestSupport.h>

#include <sys/stat.h>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;
using Velmora::Kelvane::CertificateFixture::kDemoSubject;
using Velmora::Kelvane::CertificateFixture::MakeServerPem;
using Velmora::Kelvane::EchoFixture::Client;

constexpr const char* kReloadedText = "Reloaded the certificates from ./server.pem and ./root.pem";
const std::string kReloaded = std::string(": ") + kReloadedText + "\n";
constexpr const char* kReloadFailed =
    ": Reload failed - new connections keep the previous certificates: ";

const std::string kNewSubject = "/O=Velmora Demo Reloaded/CN=localhost";

// A connection that has shaken hands; its certificate's subject and whether
// a message comes back, asked again and again.
struct Connection
{
   Connection(std::uint16_t port, bool withCertificate) : client(port, withCertificate)
   {
      handshake = client.Handshake();
   }

   bool Echoes(const std::string& payload)
   {
      const std::string message = Velmora::Kelvane::EchoFixture::Framed(payload);
      return client.Send(message) && client.Receive(message.size()) == message;
   }

   Client client;
   bool handshake = false;
};

class ReloadTest : public ProgramsTest
{
protected:
   // Sends SIGHUP and waits for the reload's outcome, `outcome`, after
   // whatever the output held before.
   ::testing::AssertionResult Reload(Server& server, const std::string& outcome)
   {
      const std::size_t from = server.process->Output().size();
      server.process->Signal(SIGHUP);
      if (!server.process->WaitForOutput(outcome, from))
      {
         return ::testing::AssertionFailure() << "no \"" << outcome << "\" after SIGHUP:\n"
                                              << server.process->Output().substr(from);
      }
      return ::testing::AssertionSuccess();
   }

   // Both ports, as a client would see them now: the subject each one shows
   // a new connection, which must also echo.
   void ExpectNewConnectionsSee(const Server& server, const std::string& subject,
                                const std::string& when)
   {
      for (const bool second : {false, true})
      {
         Connection connection(server.ports[second ? 1 : 0], second);
         ASSERT_TRUE(connection.handshake) << when << ", port " << server.ports[second ? 1 : 0];
         EXPECT_EQ(connection.client.PeerSubject(), subject) << when;
         EXPECT_TRUE(connection.Echoes("new " + when)) << when;
      }
   }

   static void ExpectCleanEnd(const std::string& output)
   {
      const auto buffers = output.find(": Buffers:\r\n");
      ASSERT_NE(buffers, std::string::npos) << output;
      EXPECT_EQ(output.find("this: ", buffers), std::string::npos) << output;
   }
};

TEST_F(ReloadTest, NewConnectionsGetTheNewCertificateWhileOpenOnesKeepTheirsAndEcho)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   Connection before(server.ports[0], false);
   Connection beforeWithCertificate(server.ports[1], true);
   ASSERT_TRUE(before.handshake && beforeWithCertificate.handshake);
   EXPECT_EQ(before.client.PeerSubject(), kDemoSubject);
   ASSERT_TRUE(before.Echoes("before"));

   ASSERT_TRUE(MakeServerPem(directory / "server.pem", kNewSubject));
   ASSERT_TRUE(Reload(server, kReloaded));
   EXPECT_NE(server.process->Output().find(": Received SIGHUP - reloading\n"), std::string::npos);

   ExpectNewConnectionsSee(server, kNewSubject, "after the reload");
   // Made from the old context, which the reload no longer holds.
   EXPECT_TRUE(before.Echoes("still here"));
   EXPECT_TRUE(beforeWithCertificate.Echoes("certified, still here"));

   // Back to the first certificate: the reload is repeatable.
   fs::copy_file(fs::path(VELMORA_TEST_CERTS) / "server.pem", directory / "server.pem",
                 fs::copy_options::overwrite_existing);
   ASSERT_TRUE(Reload(server, kReloaded));
   ExpectNewConnectionsSee(server, kDemoSubject, "after the second reload");

   EXPECT_EQ(ShutDown(server), 0);
   ExpectCleanEnd(server.process->Output());
}

TEST_F(ReloadTest, AReloadThatFailsKeepsThePreviousCertificatesAndSaysWhy)
{
   const fs::path phrase = directory / "phrase";
   std::ofstream(phrase) << "mossgate\n";
   Server server = StartServer({"--pass-phrase-file", phrase.string()});
   ASSERT_TRUE(WaitUntilControllable(server));
   // The certificates the failed reloads must keep are those of a good
   // reload, not merely the ones of the start.
   ASSERT_TRUE(MakeServerPem(directory / "server.pem", kNewSubject));
   ASSERT_TRUE(Reload(server, kReloaded));
   const std::string good = ReadFile(directory / "server.pem");

   struct Case
   {
      const char* name;
      std::function<void()> breakFiles;
      std::vector<std::string> reason; // parts of the traced reason
   };
   const std::vector<Case> cases = {
       {"missing server.pem",
        [&] { fs::remove(directory / "server.pem"); },
        {"./server.pem", std::strerror(ENOENT)}},
       {"server.pem is not PEM",
        [&] { std::ofstream(directory / "server.pem") << "not a certificate\n"; },
        {"./server.pem"}},
       {"root.pem holds no certificate",
        [&] { std::ofstream(directory / "root.pem") << "not a certificate\n"; },
        {"./root.pem", "no certificate or crl found"}},
       {"wrong pass phrase",
        [&] { std::ofstream(phrase) << "not the phrase\n"; },
        {"./server.pem", "bad decrypt", "pass phrase"}},
       {"pass-phrase file gone",
        [&] { fs::remove(phrase); },
        {"Cannot read the pass-phrase file", phrase.string()}},
       // A pipe would keep the control loop waiting for a writer, and with
       // it every shutdown request.
       {"pass-phrase file is a pipe",
        [&]
        {
           fs::remove(phrase);
           ASSERT_EQ(::mkfifo(phrase.c_str(), 0600), 0);
        },
        {"Cannot read the pass-phrase file", phrase.string(), "it is not a regular file"}},
       {"server.pem is a pipe",
        [&]
        {
           fs::remove(directory / "server.pem");
           ASSERT_EQ(::mkfifo((directory / "server.pem").c_str(), 0600), 0);
        },
        {"./server.pem is not a regular file"}},
       {"key of another type",
        [&]
        {
           // The new (EC) certificate with the demonstration (RSA) key, which
           // OpenSSL would take into a slot of its own.
           const std::string demo = ReadFile(fs::path(VELMORA_TEST_CERTS) / "server.pem");
           std::ofstream(directory / "server.pem")
               << good.substr(0, good.find("-----BEGIN ENCRYPTED PRIVATE KEY"))
               << demo.substr(demo.find("-----BEGIN ENCRYPTED PRIVATE KEY"));
        },
        {"./server.pem"}},
   };
   for (const Case& c : cases)
   {
      c.breakFiles();
      const std::size_t from = server.process->Output().size();
      ASSERT_TRUE(Reload(server, kReloadFailed)) << c.name;
      const std::size_t at = server.process->Output().find(kReloadFailed, from);
      ASSERT_TRUE(server.process->WaitForOutput("\n", at)) << c.name;
      const std::string line =
          server.process->Output().substr(at, server.process->Output().find('\n', at) - at);
      for (const std::string& part : c.reason)
      {
         EXPECT_NE(line.find(part), std::string::npos) << c.name << ": " << line;
      }
      EXPECT_EQ(line.find("not the phrase"), std::string::npos) << line;
      ExpectNewConnectionsSee(server, kNewSubject, c.name);

      fs::remove(directory / "server.pem");
      std::ofstream(directory / "server.pem", std::ios::binary) << good;
      fs::copy_file(fs::path(VELMORA_TEST_CERTS) / "root.pem", directory / "root.pem",
                    fs::copy_options::overwrite_existing);
      fs::remove(phrase);
      std::ofstream(phrase) << "mossgate\n";
   }

   EXPECT_EQ(ShutDown(server), 0);
   ExpectCleanEnd(server.process->Output());
}

TEST_F(ReloadTest, TheLogIsOpenedAgainAtItsPathAfterItWasRenamed)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   const fs::path rotated = server.log.string() + ".1";
   fs::rename(server.log, rotated);

   ASSERT_TRUE(Reload(server, kReloaded));
   Connection after(server.ports[0], false);
   ASSERT_TRUE(after.handshake);
   EXPECT_TRUE(after.Echoes("into the new log"));
   EXPECT_EQ(ShutDown(server), 0);

   const std::string old = ReadFile(rotated);
   const std::string fresh = ReadFile(server.log);
   EXPECT_NE(old.find(kAccepting), std::string::npos) << old;
   EXPECT_EQ(old.find("Reopened the log file"), std::string::npos) << old;
   EXPECT_EQ(old.find("Buffers:"), std::string::npos) << old;

   EXPECT_TRUE(fresh.starts_with("****************New Log*****************\r\n")) << fresh;
   EXPECT_NE(fresh.find(": Reopened the log file " + server.log.string() + "\r\n"),
             std::string::npos)
       << fresh;
   EXPECT_NE(fresh.find(std::string(": ") + kReloadedText + "\r\n"), std::string::npos) << fresh;
   EXPECT_NE(fresh.find(": Buffers:\r\n"), std::string::npos) << fresh;
   EXPECT_EQ(fresh.find(kAccepting), std::string::npos) << fresh;

   struct stat status
   {
   };
   ASSERT_EQ(::stat(server.log.c_str(), &status), 0);
   EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A reload that cannot open the log at its path (here a link planted there;
// at the descriptor limit "Too many open files") keeps writing to the file
// it had, and says so there instead of claiming the reopen.
TEST_F(ReloadTest, ALogThatCannotBeReopenedKeepsTheTraceInThePreviousFile)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   const fs::path rotated = server.log.string() + ".1";
   fs::rename(server.log, rotated);
   fs::create_symlink(rotated, server.log);

   ASSERT_TRUE(Reload(server, kReloaded));
   Connection after(server.ports[0], false);
   ASSERT_TRUE(after.handshake);
   EXPECT_TRUE(after.Echoes("into the old log"));
   EXPECT_EQ(ShutDown(server), 0);

   const std::string old = ReadFile(rotated);
   EXPECT_EQ(old.find("Reopened the log file"), std::string::npos) << old;
   EXPECT_NE(old.find(": Cannot reopen the log file " + server.log.string() +
                      " (it is a symbolic link) - the trace goes on where it went before\r\n"),
             std::string::npos)
       << old;
   EXPECT_NE(old.find(std::string(": ") + kReloadedText + "\r\n"), std::string::npos) << old;
   EXPECT_NE(old.find(": Buffers:\r\n"), std::string::npos) << old;
   EXPECT_EQ(std::count(old.begin(), old.end(), '*'), 33) << "one banner only:\n" << old;
}

} // namespace
