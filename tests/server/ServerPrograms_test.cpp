// kelvane as a TLS echo server program: peers written with Python's ssl
// module (tls_echo_peer.py), certificates, shutdown with connections open,
// start-up failures, quiet trace and the pass-phrase file.

#include <tests/server/support/ProgramTestSupport.h>

#include <Win32/ScopeGuard.h>
#include <Win32/Utils.h>

#include <functional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;

TEST_F(ProgramsTest, PythonPeersAreEchoedOnTheFirstPortAndWithACertificateOnTheSecond)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   const std::string first = std::to_string(server.ports[0]);
   const std::string second = std::to_string(server.ports[1]);

   EXPECT_EQ(Peer({"echo", first, "nocert", Hex(Framed("hello"))}), "ok");
   EXPECT_EQ(Peer({"echo", second, "cert", Hex(Framed("certified") + Framed(""))}), "ok");
   const std::string anonymous = Peer({"echo", second, "nocert", Hex(Framed("nobody"))});
   EXPECT_TRUE(anonymous.starts_with("failed") || anonymous == "mismatch ") << anonymous;
   EXPECT_TRUE(server.process->WaitForOutput(
       ": OnError - CAsyncSocketConnectionManager::HandleOperation() - Exception: "));
   // The refusal names the peer who was refused.
   EXPECT_TRUE(server.process->WaitForOutput("peer did not return a certificate - peer 127.0.0.1:"))
       << server.process->Output();

   // 1021 payload bytes are refused with exactly the refusal text.
   EXPECT_EQ(Peer({"reply", first, Hex(Framed(std::string(1021, 'x')))}),
             "reply " + Hex("Too much data! Go away!\r\n"));
   EXPECT_TRUE(server.process->WaitForOutput(": Too much data!\n"));

   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   EXPECT_EQ(output.find("this: ", output.find(": Buffers:\r\n")), std::string::npos) << output;
}

// A TCP connection from 127.0.0.1 that sends `bytes` and stays open until
// destroyed; its own port tells the trace's peer apart from any other.
class CRawPeer
{
public:
   CRawPeer(std::uint16_t port, const std::string& bytes)
   {
      m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
          ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(bytes.size()))
      {
         ADD_FAILURE() << "raw peer: " << std::strerror(errno);
      }
      m_port = ntohs(address.sin_port);
   }
   ~CRawPeer()
   {
      if (m_fd >= 0)
      {
         ::close(m_fd);
      }
   }
   CRawPeer(const CRawPeer&) = delete;
   CRawPeer& operator=(const CRawPeer&) = delete;

   std::uint16_t LocalPort() const { return m_port; }

private:
   int m_fd = -1;
   std::uint16_t m_port = 0;
};

TEST_F(ProgramsTest, AFailedHandshakeIsTracedWithThePeersAddressAfterTheReasons)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   for (const std::uint16_t port : {server.ports[0], server.ports[1]})
   {
      const CRawPeer peer(port, "GET / HTTP/1.0\r\n\r\n");
      const std::string suffix = " - peer 127.0.0.1:" + std::to_string(peer.LocalPort()) + "\n";
      const std::optional<std::size_t> at = server.process->WaitForOutput(suffix);
      ASSERT_TRUE(at) << server.process->Output();
      // The line as it always was, the address appended to its last line.
      const std::string& output = server.process->Output();
      const std::size_t line = output.rfind(": OnError - ", *at);
      ASSERT_NE(line, std::string::npos) << output;
      const std::string start = ": OnError - CAsyncSocketConnectionManager::HandleOperation() - "
                                "Exception: CAsyncConnector::HandleError() - error:";
      EXPECT_EQ(output.compare(line, start.size(), start), 0)
          << output.substr(line, *at - line + suffix.size());
   }
   EXPECT_EQ(ShutDown(server), 0);
}

TEST_F(ProgramsTest, ShutdownEndsTheConnectionsOfBothPortsAndLeavesNothingOver)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   // Runs as a child process of its own, beside the test, because its connections have to stay
   // open while the server shuts down.
   ChildProcess peer({"/usr/bin/python3", VELMORA_TLS_PEER, directory.string(), "hold",
                      std::to_string(server.ports[0]), std::to_string(server.ports[1])});
   // Shutting down before the peer reports "ready" could find no open connections, and the test
   // would prove nothing.
   ASSERT_TRUE(peer.WaitForOutput("ready\n", 0, 30s)) << peer.Output();

   EXPECT_EQ(ShutDown(server), 0);
   // The peer noticed that its connections ended, and then left by itself with exit code 0.
   EXPECT_TRUE(peer.WaitForOutput("closed\n", 0, 30s)) << peer.Output();
   EXPECT_EQ(peer.WaitForExit(), 0);

   const std::string& output = server.process->Output();
   const auto buffers = output.find(": Buffers:\r\n");
   const auto sockets = output.find(": Sockets:\r\n");
   // Both headings must be present, because the searches below start from their positions.
   ASSERT_NE(buffers, std::string::npos) << output;
   ASSERT_NE(sockets, std::string::npos) << output;
   // Nothing listed under either heading: no object's description follows.
   EXPECT_EQ(output.find("this: ", buffers), std::string::npos) << output;
   // A socket released only after the statistics were printed would show up behind this heading.
   EXPECT_EQ(output.find("OnSecureSocketReleased", sockets), std::string::npos) << output;
}

// A listener held here on a free port, so that a server cannot bind it.
struct TakenPort
{
   TakenPort()
   {
      // Port 0 lets the system choose a free port, so the test does not depend on a fixed number
      // being unused.
      socket.Bind(Socket::InternetAddress(0, 0));
      // On Linux a listening socket keeps others from binding its port even if they set
      // SO_REUSEADDR; a merely bound one might not.
      socket.Listen(5);
      Platform::SocketAddressIPv4 bound;
      std::uint32_t length = sizeof bound;
      socket.GetSockName(&bound, &length);
      // Swapping bytes is its own inverse, so the host-to-network call also converts back: 8080
      // (0x1F90) is stored as 0x901F on a little-endian machine and becomes 0x1F90 again.
      port = Platform::HostToNetworkShort(bound.port);
   }
   Socket::CSocket socket{Platform::CreateStreamSocket()};
   std::uint16_t port = 0;
};

// Collects each PEM block whose label starts with `kind`, in the order of the text, with its BEGIN
// and END lines. Without a match the result is empty.
std::string PemBlocks(const std::string& text, const std::string& kind)
{
   std::string blocks;
   for (std::size_t at = text.find("-----BEGIN " + kind); at != std::string::npos;
        at = text.find("-----BEGIN " + kind, at + 1))
   {
      const std::string end = "-----END " + kind;
      // Finds the line end after the END marker, which belongs to the block. A block from 100
      // whose last newline is at 900 gives 900 + 1 - 100 = 801 characters. If no newline follows,
      // the length wraps to a huge value and substr takes the rest of the text.
      const std::size_t stop = text.find('\n', text.find(end, at));
      blocks += text.substr(at, stop + 1 - at);
   }
   return blocks;
}

// Every way the start can fail keeps its trace line, ends with exit code 1
// and says on standard error, in one line, what failed and what to do.
TEST_F(ProgramsTest, AFailedStartIsTracedExitsWithOneAndSaysWhatFailedOnStandardError)
{
   struct Case
   {
      const char* name;
      // Prepares the certificate folder; returns the extra arguments.
      std::function<std::vector<std::string>()> prepare;
      std::string traced;            // the trace line after the thread prefix
      std::vector<std::string> said; // parts of the standard-error line
   };
   std::unique_ptr<TakenPort> taken;
   const fs::path phrase = directory / "phrase";
   // The servers' private directory (events and statistics) is made here.
   const fs::path runtime = directory / "runtime";
   fs::create_directories(runtime);
   ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
   const Velmora::Win32::TScopeGuard restore([] { ::unsetenv("XDG_RUNTIME_DIR"); });
   const std::vector<Case> cases = {
       {"missing server.pem",
        [&]
        {
           fs::remove(directory / "server.pem");
           return std::vector<std::string>{};
        },
        ": Unexpected exception\n",
        {"./server.pem", std::strerror(ENOENT), "certificate"}},
       {"missing root.pem",
        [&]
        {
           fs::remove(directory / "root.pem");
           return std::vector<std::string>{};
        },
        ": Unexpected exception\n",
        {"./root.pem", std::strerror(ENOENT), "root certificates"}},
       {"root.pem holds no certificate",
        [&]
        {
           std::ofstream(directory / "root.pem") << "not a certificate\n";
           return std::vector<std::string>{};
        },
        ": Unexpected exception\n",
        {"./root.pem", "no certificate or crl found"}},
       {"wrong pass phrase",
        [&]
        {
           std::ofstream(phrase) << "not the phrase\n";
           return std::vector<std::string>{"--pass-phrase-file", phrase.string()};
        },
        ": Unexpected exception\n",
        {"./server.pem", "bad decrypt", "pass phrase"}},
       {"key of another certificate",
        [&]
        {
           const std::string server = ReadFile(directory / "server.pem");
           const std::string client = ReadFile(directory / "client.pem");
           std::ofstream(directory / "server.pem")
               << PemBlocks(server, "CERTIFICATE") << PemBlocks(client, "ENCRYPTED PRIVATE KEY");
           return std::vector<std::string>{};
        },
        ": Unexpected exception\n",
        {"./server.pem", "key values mismatch", "does not belong to its certificate"}},
       {"second port in use",
        [&]
        {
           taken = std::make_unique<TakenPort>();
           return std::vector<std::string>{"--ports", "0," + std::to_string(taken->port)};
        },
        ": Exception: CSocket::Bind() - ",
        {"port ", " is already in use", "--ports"}},
       {"unreadable pass-phrase file",
        [&] {
           return std::vector<std::string>{"--pass-phrase-file", (directory / "absent").string()};
        },
        ": Exception: LoadPassPhraseFile() - ",
        {"Cannot read the pass-phrase file", (directory / "absent").string()}},
       // A pipe would keep the start waiting for a writer, with the
       // termination signals still blocked.
       {"pass-phrase file is a pipe",
        [&]
        {
           fs::remove(phrase);
           EXPECT_EQ(::mkfifo(phrase.c_str(), 0600), 0);
           return std::vector<std::string>{"--pass-phrase-file", phrase.string()};
        },
        ": Exception: LoadPassPhraseFile() - ",
        {"Cannot read the pass-phrase file", phrase.string(), "it is not a regular file"}},
       {"server.pem is a pipe",
        [&]
        {
           fs::remove(directory / "server.pem");
           EXPECT_EQ(::mkfifo((directory / "server.pem").c_str(), 0600), 0);
           return std::vector<std::string>{};
        },
        ": Unexpected exception\n",
        {"./server.pem is not a regular file"}},
       // The control events lie in the user's private directory: one that
       // others may enter is refused, and the failure names it.
       {"the events' directory is open to others",
        [&]
        {
           fs::create_directories(runtime / "velmora");
           fs::permissions(runtime / "velmora", fs::perms::owner_all | fs::perms::others_exec);
           return std::vector<std::string>{};
        },
        ": Exception: CEvent::Create() - ",
        {"control event", (runtime / "velmora").string(), "is open to other users (mode 0701"}},
   };
   for (const Case& c : cases)
   {
      for (const char* name : {"root.pem", "server.pem", "client.pem"})
      {
         fs::remove(directory / name);
         fs::copy_file(fs::path(VELMORA_TEST_CERTS) / name, directory / name,
                       fs::copy_options::overwrite_existing);
      }
      fs::remove(phrase);
      fs::remove_all(runtime / "velmora");
      taken.reset();
      const std::vector<std::string> extra = c.prepare();
      Server server = StartServer(extra, {}, {}, true);
      EXPECT_EQ(server.process->WaitForExit(), 1) << c.name;
      const std::string& output = server.process->Output();
      const std::string& errors = server.process->Errors();
      EXPECT_NE(output.find(c.traced), std::string::npos) << c.name << "\n" << output;
      EXPECT_EQ(output.find(kAccepting), std::string::npos) << c.name << "\n" << output;
      // Unwound without the statistics.
      EXPECT_EQ(output.find("Buffers:"), std::string::npos) << c.name << "\n" << output;

      EXPECT_TRUE(errors.starts_with("kelvane: cannot start: ")) << c.name << ": " << errors;
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
      EXPECT_TRUE(errors.ends_with("\n")) << c.name << ": " << errors;
      for (const std::string& part : c.said)
      {
         EXPECT_NE(errors.find(part), std::string::npos) << c.name << ": " << errors;
      }
      if (taken)
      {
         EXPECT_NE(errors.find(std::to_string(taken->port)), std::string::npos) << errors;
      }
   }
}

TEST_F(ProgramsTest, ATakenSecondPortIsReportedAndTheServerEndsInOrder)
{
   // Held here, so the server's second listener cannot bind it while its
   // first already accepts.
   TakenPort taken;
   // Port 0 gives the first listener a free port, so its bind succeeds and only the second one
   // fails.
   Server server = StartServer({"--ports", "0," + std::to_string(taken.port)});
   EXPECT_EQ(server.process->WaitForExit(), 1);
   const std::string& output = server.process->Output();
   EXPECT_NE(output.find(": Exception: CSocket::Bind() - "), std::string::npos) << output;
   EXPECT_EQ(output.find(kAccepting), std::string::npos) << output;
   // Unwound without the statistics, the pools' threads ended first.
   EXPECT_EQ(output.find("Buffers:"), std::string::npos) << output;
   // Shows that threads had been started and were ended on the way out, not just abandoned by the
   // exit.
   EXPECT_NE(output.find("OnThreadDestroyed"), std::string::npos) << output;
}

TEST_F(ProgramsTest, QuietKeepsTheStartAndEndButNoConnectionChatter)
{
   Server server = StartServer({"--quiet"});
   ASSERT_TRUE(WaitUntilControllable(server));
   // The connection must really be served; otherwise the missing chatter below would mean nothing.
   EXPECT_EQ(Peer({"echo", std::to_string(server.ports[0]), "nocert", Hex(Framed("hush"))}), "ok");
   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   // The last entry is "hush" in hexadecimal, so a dump of the message's bytes would be found too.
   for (const char* chatter : {"OnThread", "OnBuffer", "OnSocket", "New buffer", "Message size",
                               "OnSecureConnectionEstablished", "68 75 73 68"})
   {
      EXPECT_EQ(output.find(chatter), std::string::npos) << chatter << "\n" << output;
   }
   // The closing statistics are kept even with --quiet.
   EXPECT_NE(output.find(": Buffers:\r\n"), std::string::npos) << output;
   EXPECT_NE(output.find(": Sockets:\r\n"), std::string::npos) << output;
}

// Junk traffic (an HTTP request instead of a ClientHello, then a close) must
// not grow the log by a line per connection: each kind of failure is traced
// at most a few times a second, the rest counted in "... and N more like
// it", and OpenSSL's meaningless "lib(0)" entry is left out.
TEST_F(ProgramsTest, RepeatedHandshakeFailuresAreRateLimitedInTheLog)
{
   Server server = StartServer({"--quiet"});
   ASSERT_TRUE(WaitUntilControllable(server));
   constexpr int kJunk = 400;
   const auto started = std::chrono::steady_clock::now();
   for (int i = 0; i < kJunk; ++i)
   {
      const int junk = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(junk, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(server.ports[i % 2]);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(junk, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      const char request[] = "GET / HTTP/1.1\r\n\r\n";
      EXPECT_EQ(::send(junk, request, sizeof request - 1, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof request - 1));
      // The server's alert and close end it.
      char reply[64];
      while (::recv(junk, reply, sizeof reply, 0) > 0)
      {
      }
      ::close(junk);
   }
   const auto seconds =
       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
           .count();
   EXPECT_EQ(ShutDown(server), 0);

   const std::string log = ReadFile(server.log);
   std::size_t traced = 0;
   std::size_t counted = 0;
   std::istringstream lines(log);
   for (std::string line; std::getline(lines, line);)
   {
      if (line.find("CAsyncConnector::HandleError()") != std::string::npos)
      {
         ++traced;
      }
      if (const std::size_t at = line.find(": ... and "); at != std::string::npos)
      {
         counted += std::stoul(line.substr(at + 10));
      }
   }
   // Every failure is traced or counted, none twice.
   EXPECT_EQ(traced + counted, static_cast<std::size_t>(kJunk)) << log;
   EXPECT_LE(traced, static_cast<std::size_t>(5 * (seconds + 2))) << log;
   EXPECT_GT(counted, 0U) << log;
   EXPECT_EQ(log.find("lib(0)"), std::string::npos) << log;
}

// Another user who makes files under the events' names in the shared-memory
// folder (open to every user) does not stop a start: the events lie in the
// user's private directory.
TEST_F(ProgramsTest, EventFilesOfAnotherUserInTheSharedMemoryFolderDoNotStopAStart)
{
   if (::geteuid() != 0)
   {
      GTEST_SKIP() << "only root can make files of another user";
   }
   const std::string instance = UniqueName("foreign");
   std::vector<fs::path> planted;
   for (const std::wstring& name : {Kelvane::MakeControlEventNames(instance).shutdown,
                                    Kelvane::MakeControlEventNames(instance).pauseResume})
   {
      planted.push_back("/dev/shm/velmora." + std::to_string(::geteuid()) + "." +
                        Win32::ToNarrowString(name));
      const int fd = ::open(planted.back().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << planted.back();
      EXPECT_EQ(::fchown(fd, 65534, 65534), 0);
      ::close(fd);
   }
   Server server = StartServer({}, {}, instance);
   EXPECT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(ShutDown(server), 0);
   for (const fs::path& path : planted)
   {
      fs::remove(path);
   }
}

TEST_F(ProgramsTest, APassPhraseFileUnlocksTheKeyAndAWrongOneStopsTheStart)
{
   const fs::path phrase = directory / "phrase";
   std::ofstream(phrase) << "mossgate\n";
   Server server = StartServer({"--pass-phrase-file", phrase.string()});
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(ShutDown(server), 0);
   // The phrase itself must not appear in the trace, whether it is right or, as checked further
   // down, wrong.
   EXPECT_EQ(server.process->Output().find("mossgate"), std::string::npos);

   // Rewrites the same file, which the first server no longer needs because it has already exited.
   std::ofstream(phrase) << "not the phrase\n";
   Server wrong = StartServer({"--pass-phrase-file", phrase.string()});
   EXPECT_EQ(wrong.process->WaitForExit(), 1);
   EXPECT_NE(wrong.process->Output().find(": Unexpected exception\n"), std::string::npos)
       << wrong.process->Output();
   EXPECT_EQ(wrong.process->Output().find("not the phrase"), std::string::npos);

   // A file that cannot be read is traced with its own exception text, unlike a wrong phrase,
   // which ends as the unexpected exception above.
   Server missing = StartServer({"--pass-phrase-file", (directory / "absent").string()});
   EXPECT_EQ(missing.process->WaitForExit(), 1);
   EXPECT_NE(missing.process->Output().find(": Exception: LoadPassPhraseFile() - "),
             std::string::npos)
       << missing.process->Output();
}

} // namespace
