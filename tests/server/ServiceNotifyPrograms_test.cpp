// kelvane started the way a service manager starts a Type=notify service:
// NOTIFY_SOCKET names a datagram socket (bound here in the test's folder),
// and what arrives there, and when, is the protocol: READY=1 once both ports
// accept TLS connections, RELOADING=1 then READY=1 around a SIGHUP,
// STATUS= lines for pauses, STOPPING=1 when the shutdown begins.

#include <tests/server/support/EchoServerTestSupport.h>
#include <tests/server/support/ProgramTestSupport.h>

#include <cstdlib>
#include <map>

#include <sys/socket.h>
#include <sys/un.h>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;
using Velmora::Kelvane::EchoFixture::Client;

// A datagram socket bound at a path, as the service manager's is.
class NotifySocket
{
public:
   explicit NotifySocket(const fs::path& path)
       : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
   {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = path.string();
      if (m_fd < 0 || name.size() >= sizeof address.sun_path)
      {
         throw std::runtime_error("cannot make the notification socket");
      }
      std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
      if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      {
         throw std::runtime_error("cannot bind " + name);
      }
   }

   ~NotifySocket() { ::close(m_fd); }

   NotifySocket(const NotifySocket&) = delete;
   NotifySocket& operator=(const NotifySocket&) = delete;

   // The next message, or nothing when none came in time.
   std::optional<std::string> Receive(std::chrono::milliseconds timeout = 10s)
   {
      pollfd descriptor{m_fd, POLLIN, 0};
      if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) != 1)
      {
         return std::nullopt;
      }
      char buffer[4096];
      const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
      return got < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, got));
   }

private:
   int m_fd;
};

// A message's assignments, "READY=1\nSTATUS=..." as {READY: 1, STATUS: ...}.
std::map<std::string, std::string> Assignments(const std::string& message)
{
   std::map<std::string, std::string> values;
   std::istringstream lines(message);
   for (std::string line; std::getline(lines, line);)
   {
      const std::size_t equals = line.find('=');
      values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
   }
   return values;
}

class ServiceNotifyTest : public ProgramsTest
{
protected:
   ServiceNotifyTest() : socketPath(directory / "notify"), notifications(socketPath)
   {
      // Inherited by the servers this test starts, and by nothing else: the
      // test starts no thread of its own before it is unset.
      ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
   }

   ~ServiceNotifyTest() override { ::unsetenv("NOTIFY_SOCKET"); }

   // The next message, which must hold `key` (else a failure names what came).
   std::map<std::string, std::string> Expect(const std::string& key)
   {
      const std::optional<std::string> message = notifications.Receive();
      EXPECT_TRUE(message) << "nothing came instead of " << key;
      std::map<std::string, std::string> values = Assignments(message.value_or(""));
      EXPECT_TRUE(values.contains(key)) << "expected " << key << ", got: " << message.value_or("");
      return values;
   }

   fs::path socketPath;
   NotifySocket notifications;
};

bool EchoesOver(std::uint16_t port, bool withCertificate)
{
   Client client(port, withCertificate);
   const std::string message = Velmora::Kelvane::EchoFixture::Framed("ready?");
   return client.Handshake() && client.Send(message) && client.Receive(message.size()) == message;
}

TEST_F(ServiceNotifyTest, ReadyComesOnceBothPortsAcceptTlsAndStoppingWhenSigtermBeginsTheEnd)
{
   Server server = StartServer();
   // The first word is readiness: nothing is said while the server starts.
   const std::map<std::string, std::string> ready = Expect("READY");
   EXPECT_EQ(ready.at("READY"), "1");
   ASSERT_TRUE(ready.contains("STATUS") && ready.contains("MAINPID"));
   EXPECT_GT(std::atoi(ready.at("MAINPID").c_str()), 0);
   unsigned first = 0;
   unsigned second = 0;
   ASSERT_EQ(
       std::sscanf(ready.at("STATUS").c_str(), "Accepting on ports %u and %u", &first, &second), 2)
       << ready.at("STATUS");
   // Right away, with nothing else waited for: both ports serve TLS.
   EXPECT_TRUE(EchoesOver(static_cast<std::uint16_t>(first), false));
   EXPECT_TRUE(EchoesOver(static_cast<std::uint16_t>(second), true));
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(server.ports[0], first);
   EXPECT_EQ(server.ports[1], second);

   server.process->Signal(SIGTERM);
   const std::map<std::string, std::string> stopping = Expect("STOPPING");
   EXPECT_EQ(stopping.at("STOPPING"), "1");
   EXPECT_TRUE(stopping.contains("STATUS"));
   EXPECT_EQ(server.process->WaitForExit(), 0);
   EXPECT_FALSE(notifications.Receive(0ms)) << "nothing after STOPPING=1";
   EXPECT_NE(server.process->Output().find(": Received SIGTERM - shutting down\n"),
             std::string::npos);
}

TEST_F(ServiceNotifyTest, PausesReloadsAndTheShutdownEventAreToldInOrder)
{
   Server server = StartServer();
   Expect("READY");
   ASSERT_TRUE(WaitUntilControllable(server));

   ASSERT_EQ(Control(server, "pause-resume").exitCode, 0);
   EXPECT_TRUE(Expect("STATUS")["STATUS"].starts_with("Paused: not accepting new connections"));
   ASSERT_TRUE(WaitUntilAccepting(server.ports[0], false));

   // A reload while paused: bracketed, and the server stays paused.
   server.process->Signal(SIGHUP);
   std::map<std::string, std::string> reloading = Expect("RELOADING");
   EXPECT_EQ(reloading["RELOADING"], "1");
   EXPECT_GT(std::atoll(reloading["MONOTONIC_USEC"].c_str()), 0);
   std::map<std::string, std::string> ready = Expect("READY");
   EXPECT_TRUE(ready["STATUS"].starts_with("Paused")) << ready["STATUS"];
   EXPECT_EQ(ready["STATUS"].find("reload failed"), std::string::npos) << ready["STATUS"];

   ASSERT_TRUE(WaitUntilWaitedOn(*server.pauseResume));
   ASSERT_EQ(Control(server, "pause-resume").exitCode, 0);
   EXPECT_TRUE(Expect("STATUS")["STATUS"].starts_with("Accepting on ports")) << "resumed";
   ASSERT_TRUE(WaitUntilAccepting(server.ports[0], true));

   // A reload that fails is still followed by READY=1, whose status says so.
   fs::remove(directory / "server.pem");
   server.process->Signal(SIGHUP);
   Expect("RELOADING");
   ready = Expect("READY");
   EXPECT_NE(ready["STATUS"].find("last reload failed"), std::string::npos) << ready["STATUS"];
   EXPECT_NE(ready["STATUS"].find("./server.pem"), std::string::npos) << ready["STATUS"];

   EXPECT_EQ(ShutDown(server), 0);
   Expect("STOPPING");
}

TEST_F(ServiceNotifyTest, ASocketThatCannotBeReachedIsTracedOnceAndTheServerRunsOn)
{
   ::setenv("NOTIFY_SOCKET", (directory / "nobody-listens").c_str(), 1);
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_TRUE(EchoesOver(server.ports[0], false));
   server.process->Signal(SIGHUP);
   ASSERT_TRUE(server.process->WaitForOutput(": Reloaded the certificates"));
   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   const std::size_t traced = output.find(": Cannot notify the service manager: ");
   EXPECT_NE(traced, std::string::npos) << output;
   EXPECT_EQ(output.find(": Cannot notify the service manager: ", traced + 1), std::string::npos)
       << output;
   EXPECT_FALSE(notifications.Receive(0ms));
}

} // namespace
