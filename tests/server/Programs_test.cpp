// kelvane and kelvanectl as programs: control through the named events and
// signals, instances, options and bad input.

#include <tests/server/support/ProgramTestSupport.h>

#include <Platform/System/Error.h>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;

TEST_F(ProgramsTest, KelvanectlShutdownStopsTheServerInOrderWithExitCodeZero)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   // Nothing was left over: each heading stands alone, the buffers' first.
   const auto buffers = output.find(": Buffers:\r\n");
   const auto sockets = output.find(": Sockets:\r\n");
   ASSERT_NE(buffers, std::string::npos) << output;
   ASSERT_NE(sockets, std::string::npos) << output;
   EXPECT_LT(buffers, sockets);
   EXPECT_EQ(output.find("this: ", buffers), std::string::npos) << output;

   // The log holds the same lines after one banner, with CR LF line ends.
   const std::string log = ReadFile(server.log);
   EXPECT_EQ(log.rfind("****************New Log*****************\r\n", 0), 0u) << log;
   EXPECT_NE(log.find(": OnThreadCreated\r\n"), std::string::npos) << log;
   EXPECT_NE(log.find(": Sockets:\r\n\r\n"), std::string::npos) << log;
}

TEST_F(ProgramsTest, KelvanectlPauseResumeTogglesBothListenersInPortOrder)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));

   Finished control = Control(server, "pause-resume");
   EXPECT_EQ(control.exitCode, 0) << control.output;
   EXPECT_TRUE(WaitUntilAccepting(server.ports[0], false));
   EXPECT_TRUE(WaitUntilAccepting(server.ports[1], false));

   // Resumed, both listen again on the ports they had.
   ASSERT_TRUE(WaitUntilWaitedOn(*server.pauseResume));
   control = Control(server, "pause-resume");
   EXPECT_EQ(control.exitCode, 0) << control.output;
   EXPECT_TRUE(WaitUntilAccepting(server.ports[0], true));
   EXPECT_TRUE(WaitUntilAccepting(server.ports[1], true));
   EXPECT_EQ(Peer({"echo", std::to_string(server.ports[0]), "nocert", Hex(Framed("again"))}), "ok");

   EXPECT_EQ(ShutDown(server), 0);
}

TEST_F(ProgramsTest, KelvanectlWithoutServerFailsAndLeavesNothingBehind)
{
   const std::string instance = UniqueName("absent");
   const Kelvane::ControlEventNames names = Kelvane::MakeControlEventNames(instance);
   for (const char* command : {"shutdown", "pause-resume"})
   {
      const Finished control = RunToEnd({Kelvanectl(), "--instance", instance, command});
      EXPECT_EQ(control.exitCode, 1) << command;
      EXPECT_NE(control.output.find("no server is running"), std::string::npos) << control.output;
   }
   EXPECT_FALSE(SegmentExists(names.shutdown));
   EXPECT_FALSE(SegmentExists(names.pauseResume));

   // A server started afterwards under that instance is not stopped by the
   // failed attempts: it answers a toggle and shuts down only when told.
   Server server = StartServer({}, {}, instance);
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(Control(server, "pause-resume").exitCode, 0);
   EXPECT_TRUE(WaitUntilAccepting(server.ports[1], false));
   EXPECT_EQ(server.process->Output().find("Buffers:"), std::string::npos);
   EXPECT_EQ(ShutDown(server), 0);
   EXPECT_FALSE(SegmentExists(names.shutdown));
}

TEST_F(ProgramsTest, AKilledServerLeavesNoEventThatStopsItsSuccessor)
{
   const std::string instance = UniqueName("killed");
   {
      Server killed = StartServer({}, {}, instance);
      ASSERT_TRUE(WaitUntilControllable(killed));
      killed.shutdown.reset();
      killed.pauseResume.reset();
      killed.process->Signal(SIGKILL);
      EXPECT_EQ(killed.process->WaitForExit(), std::nullopt); // died of the signal
   }
   // The kernel gives up a killed process's file locks a moment after its
   // exit can be reaped (longer for a server with many threads); until then
   // the dead server still counts as a holder. Probing opens nothing new.
   ASSERT_TRUE(WaitUntilNobodyHolds(Kelvane::MakeControlEventNames(instance).shutdown));
   // Nobody holds the events any more: the controller finds no server, and
   // its attempt must not reach the next server of that instance.
   const Finished control = RunToEnd({Kelvanectl(), "--instance", instance, "shutdown"});
   EXPECT_EQ(control.exitCode, 1) << control.output;
   EXPECT_NE(control.output.find("no server is running"), std::string::npos) << control.output;

   Server next = StartServer({}, {}, instance);
   ASSERT_TRUE(WaitUntilControllable(next));
   EXPECT_FALSE(next.shutdown->Wait(0));
   EXPECT_EQ(Control(next, "pause-resume").exitCode, 0);
   EXPECT_TRUE(WaitUntilAccepting(next.ports[1], false));
   EXPECT_EQ(ShutDown(next), 0);
}

TEST_F(ProgramsTest, TerminationSignalsShutDownThroughTheSameOrderlyPath)
{
   for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}})
   {
      Server server = StartServer();
      ASSERT_TRUE(WaitUntilControllable(server)) << name;
      server.process->Signal(signal);
      EXPECT_EQ(server.process->WaitForExit(), 0) << name;
      const std::string& output = server.process->Output();
      EXPECT_NE(output.find(std::string("Received ") + name + " - shutting down"),
                std::string::npos)
          << output;
      EXPECT_NE(output.find(": Sockets:\r\n"), std::string::npos) << output;
   }
}

TEST_F(ProgramsTest, ServersOfDifferentInstancesAreControlledSeparately)
{
   Server a = StartServer();
   Server b = StartServer();
   ASSERT_TRUE(WaitUntilControllable(a));
   ASSERT_TRUE(WaitUntilControllable(b));
   EXPECT_EQ(ShutDown(a), 0);
   EXPECT_EQ(b.process->Output().find("Buffers:"), std::string::npos);
   EXPECT_EQ(Control(b, "pause-resume").exitCode, 0);
   EXPECT_TRUE(WaitUntilAccepting(b.ports[1], false));
   EXPECT_EQ(ShutDown(b), 0);
}

TEST_F(ProgramsTest, ALogThatCannotBeOpenedStillLeavesTheConsoleTrace)
{
   for (const fs::path& log : {directory / "missing" / "folder" / "k.log", directory})
   {
      Server server = StartServer({}, log);
      ASSERT_TRUE(WaitUntilControllable(server)) << log;
      EXPECT_EQ(ShutDown(server), 0) << log;
      EXPECT_NE(server.process->Output().find(": Sockets:\r\n"), std::string::npos);
   }
   EXPECT_FALSE(fs::exists(directory / "missing"));
}

// A bad command line is told on standard error alone: nothing is traced, so
// no log file (named or default) is written.
TEST_F(ProgramsTest, CommandLineErrorsGoToStandardErrorOnly)
{
   const fs::path first = directory / "first.log";
   const fs::path second = directory / "second.log";
   struct Case
   {
      std::vector<std::string> arguments;
      std::string said;
   };
   const std::vector<Case> cases = {
       {{"--log-file", first.string(), "--log-file", second.string()}, "--log-file"},
       {{"--log-file", first.string(), "--ports", "5001"}, "--ports"},
       {{"--log-file", first.string(), "--backlog", "0"}, "--backlog"},
       {{"--log-file", first.string(), "--instance", "a/b"}, "Invalid instance name"},
       // A typo of --ports, and a stray word: not ignored, named.
       {{"--log-file", first.string(), "--port", "24001"}, "--port 24001"},
       {{"--log-file", first.string(), "extra"}, "extra"},
   };
   for (const Case& c : cases)
   {
      std::vector<std::string> arguments = {Kelvane()};
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      const Finished server = RunToEnd(arguments, true, directory);
      EXPECT_EQ(server.exitCode, 2) << c.said;
      EXPECT_EQ(server.output, "") << c.said;
      EXPECT_NE(server.errors.find(c.said), std::string::npos) << server.errors;
      EXPECT_FALSE(fs::exists(first)) << c.said;
      EXPECT_FALSE(fs::exists(second)) << c.said;
   }
}

// A server that started and then cannot listen again (its port was taken
// while it paused) stops with 3 and says so; it is no clean stop.
TEST_F(ProgramsTest, WhilePausedNobodyElseCanTakeThePortsAndResumingServesThemAgain)
{
   Server server = StartServer({}, {}, {}, true);
   ASSERT_TRUE(WaitUntilControllable(server));
   ASSERT_EQ(Control(server, "pause-resume").exitCode, 0);
   ASSERT_TRUE(WaitUntilAccepting(server.ports[0], false));
   ASSERT_TRUE(WaitUntilAccepting(server.ports[1], false));
   ASSERT_TRUE(WaitUntilWaitedOn(*server.pauseResume));

   // As another user's server would try it: even with SO_REUSEADDR the
   // ports stay the paused server's.
   for (const std::uint16_t port : server.ports)
   {
      Socket::CSocket taken(Platform::CreateStreamSocket());
      Platform::SetReuseAddress(taken.GetSocket());
      try
      {
         taken.Bind(Socket::InternetAddress(0, port));
         ADD_FAILURE() << "port " << port << " was free while paused";
      }
      catch (const Socket::CSocket::Exception& e)
      {
         EXPECT_EQ(e.GetError(), Platform::kWSAEADDRINUSE) << port;
      }
   }

   ASSERT_EQ(Control(server, "pause-resume").exitCode, 0);
   EXPECT_TRUE(WaitUntilAccepting(server.ports[0], true));
   EXPECT_TRUE(WaitUntilAccepting(server.ports[1], true));
   EXPECT_EQ(Peer({"echo", std::to_string(server.ports[0]), "nocert", Hex(Framed("again"))}), "ok");

   EXPECT_EQ(ShutDown(server), 0);
   EXPECT_EQ(server.process->Output().find("Exception:"), std::string::npos)
       << server.process->Output();
   EXPECT_EQ(server.process->Errors(), "");
}

TEST_F(ProgramsTest, UnsafeInstanceNamesAreRefusedByBothPrograms)
{
   for (const std::string instance : {"a/b", "../up", "", "x y"})
   {
      const Finished server = RunToEnd(
          {Kelvane(), "--instance", instance, "--log-file", (directory / "bad.log").string()});
      EXPECT_EQ(server.exitCode, 2) << instance;
      EXPECT_NE(server.output.find("Invalid instance name"), std::string::npos) << server.output;
      EXPECT_EQ(server.output.find(kAccepting), std::string::npos) << server.output;

      const Finished control = RunToEnd({Kelvanectl(), "--instance", instance, "shutdown"});
      EXPECT_EQ(control.exitCode, 2) << instance;
      EXPECT_NE(control.output.find("Invalid instance name"), std::string::npos) << control.output;
   }
}

TEST_F(ProgramsTest, KelvanectlNeedsExactlyOneKnownCommand)
{
   struct Case
   {
      std::vector<std::string> arguments;
      std::string said; // part of the report on standard error
   };
   const std::vector<Case> cases = {
       {{Kelvanectl()}, "A subcommand is required"},
       {{Kelvanectl(), "restart"}, "unknown command \"restart\""},
       {{Kelvanectl(), "--instance", "x", "bogus"}, "unknown command \"bogus\""},
       {{Kelvanectl(), "shutdown", "pause-resume"}, "pause-resume"},
   };
   for (const Case& c : cases)
   {
      const Finished control = RunToEnd(c.arguments, true);
      EXPECT_EQ(control.exitCode, 2) << c.arguments.back() << ": " << control.errors;
      EXPECT_NE(control.errors.find(c.said), std::string::npos)
          << c.arguments.back() << ": " << control.errors;
   }
}

TEST_F(ProgramsTest, HelpAndVersion)
{
   for (const std::string& program : {Kelvane(), Kelvanectl()})
   {
      const Finished help = RunToEnd({program, "--help"});
      EXPECT_EQ(help.exitCode, 0) << program;
      EXPECT_NE(help.output.find("--instance"), std::string::npos) << help.output;
      const Finished version = RunToEnd({program, "--version"});
      EXPECT_EQ(version.exitCode, 0) << program;
      EXPECT_NE(version.output.find("0."), std::string::npos) << version.output;
   }
}

} // namespace
