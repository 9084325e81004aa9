// kelvane's counters as `kelvanectl stats` shows them, over real loopback
// TLS: echoes, a refused long message, a failed handshake, handshake and
// idle time-outs, each counted on its own port; the counter lines traced at
// shutdown even in a quiet trace; `stats` without a server; and a socket
// left by a killed server that does not stop the next one. With
// --reuse-port, two servers share both ports and each gets connections.

#include <tests/server/support/EchoServerTestSupport.h>
#include <tests/server/support/ProgramTestSupport.h>
#include <tests/server/support/StalledClient.h>

#include <map>
#include <regex>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;
using Velmora::Kelvane::EchoFixture::Client;
using Velmora::Kelvane::EchoFixture::kRefusal;
using Velmora::Kelvane::TimeoutFixture::Stall;
using Velmora::Kelvane::TimeoutFixture::StalledClient;

using Counters = std::map<std::string, std::uint64_t>;

// The expected counters of one port, in the order they are shown.
struct PortCounters
{
   std::uint64_t accepted, open, refusedAtHandshake, closedByTimeout, echoed, refused, bytesIn,
       bytesOut;

   Counters Named(std::uint16_t port) const
   {
      const std::string p = "port" + std::to_string(port) + "_";
      return {{p + "connections_accepted", accepted},
              {p + "connections_open", open},
              {p + "connections_refused_at_handshake", refusedAtHandshake},
              {p + "connections_closed_by_timeout", closedByTimeout},
              {p + "messages_echoed", echoed},
              {p + "messages_refused", refused},
              {p + "plaintext_bytes_in", bytesIn},
              {p + "plaintext_bytes_out", bytesOut}};
   }
};

class StatsProgramsTest : public ProgramsTest
{
protected:
   StatsProgramsTest()
   {
      // Every server and kelvanectl of the test keep their sockets here.
      ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
   }

   ~StatsProgramsTest() override { ::unsetenv("XDG_RUNTIME_DIR"); }

   Finished Stats(const Server& server) { return Control(server, "stats"); }

   // The lines of `kelvanectl stats`; every one must be a name a textfile
   // collector accepts, a space and a number.
   static Counters Parse(const std::string& text)
   {
      static const std::regex line("([a-zA-Z_:][a-zA-Z0-9_:]*) ([0-9]+)");
      Counters counters;
      std::istringstream in(text);
      for (std::string each; std::getline(in, each);)
      {
         std::smatch match;
         EXPECT_TRUE(std::regex_match(each, match, line)) << each;
         if (!match.empty())
         {
            EXPECT_TRUE(counters.emplace(match[1], std::stoull(match[2])).second) << each;
         }
      }
      return counters;
   }

   // Waits (bounded) until the server's counters are `expected`; the
   // releases of closed connections finish a little after the client sees
   // its end. Returns the last counters read.
   Counters WaitForCounters(const Server& server, const Counters& expected)
   {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      Counters counters;
      for (;;)
      {
         const Finished stats = Stats(server);
         EXPECT_EQ(stats.exitCode, 0) << stats.output;
         counters = Parse(stats.output);
         if (counters == expected || std::chrono::steady_clock::now() > deadline)
         {
            return counters;
         }
         std::this_thread::sleep_for(20ms);
      }
   }

   // All that `stats` shows: the paused state and both ports' counters.
   static Counters Both(const Server& server, const PortCounters& first, const PortCounters& second,
                        bool paused = false)
   {
      Counters both = first.Named(server.ports[0]);
      both.merge(second.Named(server.ports[1]));
      both.emplace("paused", paused ? 1 : 0);
      return both;
   }
};

TEST_F(StatsProgramsTest, EchoesRefusalsAndAFailedHandshakeAreCountedPerPort)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(WaitForCounters(server, Both(server, {}, {})), Both(server, {}, {}));

   // Port 1: two echoes on a connection that stays open...
   Client open(server.ports[0], false);
   ASSERT_TRUE(open.Handshake());
   for (const std::string payload : {"hello", "world!"})
   {
      ASSERT_TRUE(open.Send(Framed(payload)));
      ASSERT_EQ(open.Receive(payload.size() + 4), Framed(payload));
   }
   // ... and a message longer than the server takes: only its length field.
   {
      Client greedy(server.ports[0], false);
      ASSERT_TRUE(greedy.Handshake());
      ASSERT_TRUE(greedy.Send(Framed("", 5000)));
      std::string answer;
      ASSERT_TRUE(greedy.ReceiveToEnd(answer));
      ASSERT_EQ(answer, kRefusal);
   }
   // Port 2: no client certificate, so the handshake fails; then one echo
   // with a certificate, and that connection closed.
   {
      Client anonymous(server.ports[1], false);
      anonymous.Handshake();
      std::string ignored;
      anonymous.ReceiveToEnd(ignored);
   }
   {
      Client certified(server.ports[1], true);
      ASSERT_TRUE(certified.Handshake());
      ASSERT_TRUE(certified.Send(Framed("abcde")));
      ASSERT_EQ(certified.Receive(9), Framed("abcde"));
   }

   const PortCounters first{2, 1, 0, 0, 2, 1, 9 + 10 + 4, 9 + 10 + kRefusal.size()};
   const PortCounters second{2, 0, 1, 0, 1, 0, 9, 9};
   EXPECT_EQ(WaitForCounters(server, Both(server, first, second)), Both(server, first, second));

   EXPECT_EQ(ShutDown(server), 0);
}

TEST_F(StatsProgramsTest, TimeOutsAreCountedAndTheCountersAreTracedAtShutdownWhenQuiet)
{
   Server server = StartServer({"--quiet", "--idle-timeout", "1", "--handshake-timeout", "1"});
   ASSERT_TRUE(WaitUntilControllable(server));

   // Port 1: a finished handshake, then silence until the idle time-out.
   Client idle(server.ports[0], false);
   ASSERT_TRUE(idle.Handshake());
   // Port 2: a TCP connection that never starts its handshake.
   StalledClient silent(server.ports[1], Stall::Silent);
   ASSERT_TRUE(silent.Ready());
   std::string ignored;
   EXPECT_TRUE(idle.ReceiveToEnd(ignored));
   EXPECT_TRUE(silent.WaitForEnd(20s).has_value());

   const PortCounters first{1, 0, 0, 1, 0, 0, 0, 0};
   const PortCounters second{1, 0, 1, 1, 0, 0, 0, 0};
   EXPECT_EQ(WaitForCounters(server, Both(server, first, second)), Both(server, first, second));

   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   for (const auto& [port, counters] :
        {std::pair{server.ports[0], first}, std::pair{server.ports[1], second}})
   {
      const std::string line =
          ": Counters of port " + std::to_string(port) + ": connections_accepted 1, " +
          "connections_open 0, connections_refused_at_handshake " +
          std::to_string(counters.refusedAtHandshake) + ", connections_closed_by_timeout 1, " +
          "messages_echoed 0, messages_refused 0, plaintext_bytes_in 0, plaintext_bytes_out 0\n";
      EXPECT_NE(output.find(line), std::string::npos) << output;
   }
}

TEST_F(StatsProgramsTest, StatsSaysNoServerRunsAndASocketLeftByAKilledServerDoesNotStopTheNext)
{
   const std::string instance = UniqueName("stale");
   const fs::path socket = directory / "velmora" / ("kelvane-" + instance + ".sock");
   const auto stats = [&] { return RunToEnd({Kelvanectl(), "--instance", instance, "stats"}); };

   const Finished none = stats();
   EXPECT_EQ(none.exitCode, 1);
   EXPECT_NE(none.output.find("kelvanectl: no server is running"), std::string::npos)
       << none.output;

   {
      Server killed = StartServer({}, {}, instance);
      ASSERT_TRUE(WaitUntilControllable(killed));
      EXPECT_EQ(stats().exitCode, 0);
      struct stat info = {};
      ASSERT_EQ(::stat(socket.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600U);
      ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700U);
      killed.process->Signal(SIGKILL);
      killed.process->WaitForExit();
   }
   ASSERT_TRUE(fs::exists(socket)) << "a killed server removes nothing";
   EXPECT_EQ(stats().exitCode, 1);

   Server next = StartServer({}, {}, instance);
   ASSERT_TRUE(WaitUntilControllable(next));
   const Finished answered = stats();
   EXPECT_EQ(answered.exitCode, 0) << answered.output;
   EXPECT_EQ(Parse(answered.output), Both(next, {}, {}));
   EXPECT_EQ(ShutDown(next), 0);
   EXPECT_FALSE(fs::exists(socket)) << "an orderly shutdown removes its socket";
}

// A pause and a resume are traced nowhere; `stats` shows the state, and a
// connection made while paused is refused.
TEST_F(StatsProgramsTest, PauseAndResumeShowInThePausedLine)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(Parse(Stats(server).output)["paused"], 0U);
   for (const bool paused : {true, false, true})
   {
      const Finished toggled = Control(server, "pause-resume");
      ASSERT_EQ(toggled.exitCode, 0) << toggled.output;
      // The line follows once both listeners have done it.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (Parse(Stats(server).output)["paused"] != (paused ? 1U : 0U) &&
             std::chrono::steady_clock::now() < deadline)
      {
         std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(Parse(Stats(server).output)["paused"], paused ? 1U : 0U);
      EXPECT_EQ(Connects(server.ports[0]), !paused);
   }
   EXPECT_EQ(ShutDown(server), 0);
}

// A directory in the private directory's place that is not the user's alone
// (another user's, or open to others) is where no server of this user can
// be: `stats` and the event commands name it with what is wrong with it
// instead of saying "no server is running".
TEST_F(StatsProgramsTest, KelvanectlSaysWhatIsWrongWithADirectoryNotTheUsersAlone)
{
   const fs::path velmora = directory / "velmora";
   fs::create_directories(velmora);
   fs::permissions(velmora, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
   Server none;
   none.instance = UniqueName("none");
   for (const char* command : {"stats", "pause-resume", "shutdown"})
   {
      const Finished said = Control(none, command);
      EXPECT_EQ(said.exitCode, 3) << command << ": " << said.output;
      EXPECT_NE(
          said.output.find(velmora.string() + " is open to other users (mode 0750, not 0700)"),
          std::string::npos)
          << command << ": " << said.output;
      EXPECT_EQ(said.output.find("no server is running"), std::string::npos) << said.output;
   }
}

TEST_F(StatsProgramsTest, ServersWithReusePortShareThePortsAndBothGetConnections)
{
   Server first = StartServer({"--reuse-port"});
   ASSERT_TRUE(WaitUntilControllable(first));
   const std::string ports = std::to_string(first.ports[0]) + "," + std::to_string(first.ports[1]);

   // Without the option the ports stay the first server's alone.
   {
      Server refused = StartServer({"--ports", ports}, {}, {}, true);
      EXPECT_EQ(refused.process->WaitForExit(), 1) << refused.process->Output();
   }

   Server second = StartServer({"--reuse-port", "--ports", ports});
   ASSERT_TRUE(WaitUntilControllable(second));
   ASSERT_EQ(second.ports[0], first.ports[0]);
   ASSERT_EQ(second.ports[1], first.ports[1]);

   // The kernel picks a listener per connection from its addresses: within
   // a bounded number of connections both must have been picked.
   const std::string accepted = "port" + std::to_string(first.ports[0]) + "_connections_accepted";
   std::uint64_t made = 0;
   std::uint64_t atFirst = 0;
   std::uint64_t atSecond = 0;
   while (made < 200 && (atFirst == 0 || atSecond == 0))
   {
      for (int i = 0; i < 10; ++i, ++made)
      {
         Client client(first.ports[0], false);
         ASSERT_TRUE(client.Handshake());
         ASSERT_TRUE(client.Send(Framed("spread")));
         ASSERT_EQ(client.Receive(10), Framed("spread"));
      }
      atFirst = Parse(Stats(first).output)[accepted];
      atSecond = Parse(Stats(second).output)[accepted];
   }
   EXPECT_GT(atFirst, 0U);
   EXPECT_GT(atSecond, 0U);
   EXPECT_EQ(atFirst + atSecond, made);

   EXPECT_EQ(ShutDown(second), 0);
   EXPECT_EQ(ShutDown(first), 0);
}

} // namespace
