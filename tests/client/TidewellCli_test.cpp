// tidewell-cli against the TLS echo peer.

#include <tests/client/support/TestSupport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace
{

// Runs the tidewell-cli program as a child process and checks its exit code, standard output and
// standard error, mostly against a TLS echo peer started by the test. A test passes the peer's
// port to the fixture's runner, which feeds the input from a file, waits for the program to end
// and hands back what it printed. The certificate directory is shared by the whole suite and must
// exist before a run, because the program looks for its PEM files in the working directory it
// inherits. Runs reuse the same input and output files there, so they must follow one another.
struct Result
{
   // Stays -1 when the program was killed by a signal or did not end in time, so neither passes
   // for an exit code of 0.
   int code = -1;
   std::string out;
   std::string err;
};

class TidewellCliTest : public ::testing::Test
{
protected:
   static void SetUpTestSuite() { TidewellTest::CertificateDirectory(); }
   static void TearDownTestSuite() { TidewellTest::RemoveCertificateDirectory(); }

   static std::string ReadAll(const std::string& path)
   {
      // A file that cannot be opened gives an empty string, not an error.
      std::ifstream file(path, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
   }

   // Runs the program with `input` as its standard input, in the certificate
   // directory, and collects what it printed. `environment` holds arguments
   // of env(1) put before it ("NAME=VALUE", "-u", "NAME").
   static Result Run(const std::vector<std::string>& options, const std::string& input,
                     const std::vector<std::string>& environment = {})
   {
      const std::string dir = TidewellTest::CertificateDirectory();
      const std::string in = dir + "/cli.in";
      const std::string out = dir + "/cli.out";
      const std::string err = dir + "/cli.err";
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before it is opened for reading below.
      std::ofstream(in, std::ios::binary) << input;
      const int inputFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
      // O_TRUNC drops the output of the run before. O_CLOEXEC closes this descriptor in the child,
      // which keeps only the copies made as its standard streams.
      const int outputFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int errorFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::vector<std::string> arguments;
      if (!environment.empty())
      {
         // env replaces itself with the program, so the exit code collected is still the program's
         // own. Its arguments must come before the program's path.
         arguments.push_back("env");
         arguments.insert(arguments.end(), environment.begin(), environment.end());
      }
      arguments.push_back(TIDEWELL_CLI);
      arguments.insert(arguments.end(), options.begin(), options.end());
      Result result;
      {
         // The scope ends the child before its output is read: if the wait of 60 seconds fails,
         // the destructor waits ten more and then kills it.
         TidewellTest::CChild child(arguments, inputFd, outputFd, errorFd);
         EXPECT_TRUE(child.Wait(60000)) << "tidewell-cli did not end";
         result.code = child.ExitCode();
      }
      close(inputFd);
      close(outputFd);
      close(errorFd);
      result.out = ReadAll(out);
      result.err = ReadAll(err);
      return result;
   }
};

TEST_F(TidewellCliTest, EchoesEveryLineAndExitsZero)
{
   TidewellTest::CEchoPeer peer;
   std::string input;
   for (int i = 0; i < 200; ++i)
   {
      input += "line " + std::to_string(i) + "\n";
   }
   input += "\nlast line without end";
   const Result result = Run({"localhost", std::to_string(peer.Port())}, input);
   EXPECT_EQ(result.code, 0) << result.err;
   EXPECT_EQ(result.out, input + "\n");
}

TEST_F(TidewellCliTest, VerifyPeerAndClientCertificate)
{
   TidewellTest::CEchoPeer peer({"--require-client-cert"});
   // The host name is in capitals and verification must still accept it.
   const Result good = Run(
       {"LOCALHOST", std::to_string(peer.Port()), "--client-cert", "--verify-peer"}, "secure\n");
   EXPECT_EQ(good.code, 0) << good.err;
   EXPECT_EQ(good.out, "secure\n");

   const Result anonymous = Run({"localhost", std::to_string(peer.Port())}, "anonymous\n");
   // A refused handshake gives 3, apart from 2 for a failed connection and 4 for certificate files
   // that cannot be used.
   EXPECT_EQ(anonymous.code, 3);
   EXPECT_EQ(anonymous.out, "");
   // The server's alert, in OpenSSL's words. TLS 1.3 refuses the certificate only after the
   // client has finished its part of the handshake, so the client may have taken its line from
   // the input and written it already (0 of 1), or not yet (0 of 0), and the server's reset of
   // an unread line can overtake the alert: then the reset is the reason given.
   const bool noneEchoed =
       anonymous.err.find("ended after 0 of 1 lines were echoed: ") != std::string::npos ||
       anonymous.err.find("ended after 0 of 0 lines were echoed: ") != std::string::npos;
   EXPECT_TRUE(noneEchoed) << anonymous.err;
   const bool alert = anonymous.err.find("TLS handshake failed: ") != std::string::npos &&
                      anonymous.err.find("alert") != std::string::npos;
   // 10054 is the Winsock number for a connection reset by the other side.
   const bool reset = anonymous.err.find("Socket failed to send: 10054") != std::string::npos;
   EXPECT_TRUE(alert || reset) << anonymous.err;
}

TEST_F(TidewellCliTest, VerifyPeerAcceptsTheAddressTheCertificateLists)
{
   TidewellTest::CEchoPeer peer;
   // With a numeric host, verification has to match an address in the certificate, not a name.
   const Result result = Run({"127.0.0.1", std::to_string(peer.Port()), "--verify-peer"}, "ip\n");
   EXPECT_EQ(result.code, 0) << result.err;
   EXPECT_EQ(result.out, "ip\n");
   EXPECT_EQ(result.err, "");
}

TEST_F(TidewellCliTest, RejectedCertificateSaysWhy)
{
   // This certificate is signed by the same root, so only the name can fail. Its common name
   // starts with "localhost", so a comparison that stopped after those nine characters would
   // wrongly accept it.
   TidewellTest::CEchoPeer peer(
       {"--server-pem", TidewellTest::CertificateDirectory() + "/prefix-server.pem"});
   const Result result =
       Run({"localhost", std::to_string(peer.Port()), "--verify-peer"}, "rejected\n");
   EXPECT_EQ(result.code, 3);
   EXPECT_EQ(result.out, "");
   EXPECT_NE(result.err.find(": TLS handshake failed: certificate verify failed: the server's "
                             "certificate is for CN=localhost.tidewell, not for localhost\n"),
             std::string::npos)
       << result.err;
}

// One run of the test below: the options added after host and port, the exit code expected, and
// texts that must all occur somewhere in the error output.
struct MissingFileCase
{
   std::vector<std::string> options;
   int code;
   std::vector<std::string> said;
};

TEST_F(TidewellCliTest, MissingFilesAreNamedAndFailOnlyTheOptionsThatNeedThem)
{
   // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
   char pattern[] = "/tmp/tidewell-empty-XXXXXX";
   ASSERT_NE(mkdtemp(pattern), nullptr);
   const std::string empty = pattern;
   const std::string missing = std::strerror(ENOENT);
   TidewellTest::CEchoPeer peer;
   const std::string port = std::to_string(peer.Port());
   const MissingFileCase cases[] = {
       {{"--verify-peer"},
        4,
        {"tidewell-cli: Error Loading CA list: CreateSSLContext: ./root.pem: " + missing + "\n",
         "tidewell-cli: --verify-peer needs the authorities of ./root.pem; not connecting\n"}},
       {{"--client-cert"},
        4,
        {"tidewell-cli: Error using certificate file: CreateClientCertContext: ./client.pem: " +
             missing + "\n",
         "--client-cert needs the certificate and key of ./client.pem"}},
       // Without verification the roots are not needed: a warning only.
       {{}, 0, {"tidewell-cli: Error Loading CA list: CreateSSLContext: ./root.pem: " + missing}},
   };
   for (const MissingFileCase& c : cases)
   {
      std::vector<std::string> options = {"localhost", port};
      options.insert(options.end(), c.options.begin(), c.options.end());
      // "-C" makes env change directory for the program alone, so ./root.pem and ./client.pem are
      // missing there while the peer keeps its certificates. A relative program path would be
      // looked up in the empty directory.
      const Result result = Run(options, "plain\n", {"-C", empty});
      const std::string what = c.options.empty() ? "no option" : c.options.front();
      EXPECT_EQ(result.code, c.code) << what << ": " << result.err;
      // A run that fails over its files must not have echoed anything.
      EXPECT_EQ(result.out, c.code == 0 ? "plain\n" : "") << what;
      for (const std::string& text : c.said)
      {
         EXPECT_NE(result.err.find(text), std::string::npos) << what << ": " << result.err;
      }
   }
   rmdir(empty.c_str());
}

TEST_F(TidewellCliTest, WrongPassPhraseOfTheClientKeyIsAFailure)
{
   TidewellTest::CEchoPeer peer({"--require-client-cert"});
   // The file is present but its key cannot be decrypted, which gives the same code 4 as a missing
   // file.
   const Result result = Run({"localhost", std::to_string(peer.Port()), "--client-cert"}, "key\n",
                             {"TIDEWELL_PASS_PHRASE=not the phrase"});
   EXPECT_EQ(result.code, 4) << result.err;
   EXPECT_NE(result.err.find("tidewell-cli: Error using private key file: "
                             "CreateClientCertContext: ./client.pem: "),
             std::string::npos)
       << result.err;
}

TEST_F(TidewellCliTest, CannotConnectIsReported)
{
   // The port stays bound without listening while this object lives, so the connection is refused
   // and no other process can take the port meanwhile.
   TidewellTest::CDeadPort port;
   const Result result = Run({"127.0.0.1", std::to_string(port.Port())}, "nobody\n");
   EXPECT_EQ(result.code, 2);
   // The system's reason.
   EXPECT_NE(
       result.err.find("tidewell-cli: cannot connect to 127.0.0.1:" + std::to_string(port.Port()) +
                       ": " + std::strerror(ECONNREFUSED) + "\n"),
       std::string::npos)
       << result.err;
}

TEST_F(TidewellCliTest, OverlongLineIsReportedAndTheRestEchoed)
{
   TidewellTest::CEchoPeer peer;
   const Result result = Run({"localhost", std::to_string(peer.Port())},
                             "short\n" + std::string(1021, 'z') + "\nafter\n");
   EXPECT_EQ(result.code, 1);
   EXPECT_EQ(result.out, "short\nafter\n");
   EXPECT_NE(result.err.find("line 2 is longer than 1020 bytes"), std::string::npos);
}

TEST_F(TidewellCliTest, ReachesAnIPv6ServerByLiteralWithOrWithoutBrackets)
{
   if (!TidewellTest::HasIPv6Loopback())
   {
      GTEST_SKIP() << "no ::1 on this machine";
   }
   TidewellTest::CEchoPeer peer({"--host", "::1"});
   // Three spellings of the same loopback address: short, in brackets, and written out in full.
   for (const std::string host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"})
   {
      const Result result = Run({host, std::to_string(peer.Port())}, "over IPv6\n");
      EXPECT_EQ(result.code, 0) << host << ": " << result.err;
      EXPECT_EQ(result.out, "over IPv6\n") << host;
   }
   // Nothing listens on that port over IPv4: the literal is not turned into
   // another address.
   const Result v4 = Run({"127.0.0.1", std::to_string(peer.Port())}, "nobody\n");
   EXPECT_NE(v4.code, 0);
}

TEST_F(TidewellCliTest, SSLKEYLOGFILEGetsTheSecretsThePeerSawAndOneWarning)
{
   const std::string dir = TidewellTest::CertificateDirectory();
   const std::string keys = dir + "/cli.keys";
   const std::string peerKeys = dir + "/peer.keys";
   // Secrets are appended, so lines left by an earlier run would upset the count below.
   std::remove(keys.c_str());
   std::remove(peerKeys.c_str());
   {
      // The scope makes the peer end before its key log is read, since its destructor closes the
      // peer's input and waits for it.
      TidewellTest::CEchoPeer peer({"--keylog", peerKeys});
      const Result result =
          Run({"localhost", std::to_string(peer.Port())}, "logged\n", {"SSLKEYLOGFILE=" + keys});
      EXPECT_EQ(result.code, 0) << result.err;
      EXPECT_EQ(result.out, "logged\n");
      // Comparing the whole error output proves that the warning appears once and nothing else
      // does.
      EXPECT_EQ(result.err, "tidewell-cli: Warning: TLS secrets of every connection are appended "
                            "to " +
                                keys +
                                " (SSLKEYLOGFILE is set); anyone who can read it can "
                                "decrypt the traffic\n");
   }
   // The struct keyword is needed because stat is also the name of the function called below.
   struct stat info
   {
   };
   ASSERT_EQ(stat(keys.c_str(), &info), 0);
   // The mask drops the file type bits; only the owner may read or write the secrets.
   EXPECT_EQ(info.st_mode & 0777, 0600u);
   const std::string secrets = ReadAll(keys);
   for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                             "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "})
   {
      EXPECT_NE(secrets.find(label), std::string::npos) << label;
   }
   // Every secret the client logged is one the server side logged too.
   const std::string seen = ReadAll(peerKeys);
   std::istringstream lines(secrets);
   int count = 0;
   for (std::string line; std::getline(lines, line); ++count)
   {
      // The added newline makes the match run to the end of the peer's line, so a secret cut short
      // would not pass.
      EXPECT_NE(seen.find(line + "\n"), std::string::npos) << line;
   }
   // Four labels are required by name above, so one further line is expected; a repeated secret
   // would raise the count.
   EXPECT_EQ(count, 5);

   // An unset variable and an empty one must both leave logging off.
   for (const std::vector<std::string>& environment :
        {std::vector<std::string>{"-u", "SSLKEYLOGFILE"},
         std::vector<std::string>{"SSLKEYLOGFILE="}})
   {
      // Without the log of the previous run, a successful stat below can only mean that this run
      // created one.
      std::remove(keys.c_str());
      TidewellTest::CEchoPeer peer;
      const Result result = Run({"localhost", std::to_string(peer.Port())}, "quiet\n", environment);
      EXPECT_EQ(result.code, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_NE(stat(keys.c_str(), &info), 0) << "a key log appeared";
   }
}

TEST_F(TidewellCliTest, BadArgumentsAreRefused)
{
   // No peer runs here: the first call lacks the port, the second gives port 0.
   EXPECT_NE(Run({"localhost"}, "").code, 0);
   EXPECT_NE(Run({"localhost", "0"}, "").code, 0);
}

} // namespace
