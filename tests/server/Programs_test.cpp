// kelvane and kelvanectl as programs: started from the build's bin/ folder,
// each server with its own --instance and a log in a temporary folder.
// Tests wait on the programs' output, their exit and the servers' waits on
// their events, never on sleeps.

#include <Platform/NamedEvent.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <server/ControlEvents.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace Velmora;
using namespace std::chrono_literals;

fs::path BinaryDirectory()
{
   // Test programs live in <build>/tests, the programs in <build>/bin.
   return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// A started program whose standard output and error arrive through one pipe.
// Only this object's own process is ever signalled.
class ChildProcess
{
public:
   explicit ChildProcess(const std::vector<std::string>& arguments)
   {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
      {
         throw std::runtime_error("pipe2 failed");
      }
      std::vector<char*> argv;
      for (const std::string& argument : arguments)
      {
         argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      m_pid = ::fork();
      if (m_pid == 0)
      {
         ::dup2(fds[1], 1);
         ::dup2(fds[1], 2);
         ::execv(argv[0], argv.data());
         ::_exit(127);
      }
      ::close(fds[1]);
      m_fd = fds[0];
      if (m_pid < 0)
      {
         throw std::runtime_error("fork failed");
      }
   }

   ~ChildProcess()
   {
      if (!m_reaped)
      {
         ::kill(m_pid, SIGKILL);
         int status = 0;
         ::waitpid(m_pid, &status, 0);
      }
      if (m_fd >= 0)
      {
         ::close(m_fd);
      }
   }

   ChildProcess(const ChildProcess&) = delete;
   ChildProcess& operator=(const ChildProcess&) = delete;

   // The position of `text` in the output at or after `from`, reading more
   // output until it shows or the time runs out.
   std::optional<std::size_t> WaitForOutput(const std::string& text, std::size_t from = 0,
                                            std::chrono::milliseconds timeout = 10s)
   {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;)
      {
         const std::size_t found = m_output.find(text, from);
         if (found != std::string::npos)
         {
            return found;
         }
         if (!ReadSome(deadline))
         {
            return std::nullopt;
         }
      }
   }

   // Reads to the end of the output and returns the exit code, or nothing if
   // the program did not end in time or was killed by a signal.
   std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 10s)
   {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!m_eof)
      {
         if (!ReadSome(deadline))
         {
            return std::nullopt;
         }
      }
      int status = 0;
      if (::waitpid(m_pid, &status, 0) != m_pid)
      {
         return std::nullopt;
      }
      m_reaped = true;
      return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
   }

   void Signal(int signal) { ::kill(m_pid, signal); }

   const std::string& Output() const { return m_output; }

private:
   // One read of whatever is there, waiting until the deadline; false at the
   // deadline or at the end of the output.
   bool ReadSome(std::chrono::steady_clock::time_point deadline)
   {
      if (m_eof)
      {
         return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
      {
         return false;
      }
      pollfd descriptor{m_fd, POLLIN, 0};
      const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
      {
         return true;
      }
      if (ready <= 0)
      {
         return false;
      }
      char buffer[4096];
      const ssize_t got = ::read(m_fd, buffer, sizeof(buffer));
      if (got <= 0)
      {
         m_eof = true;
         return true;
      }
      m_output.append(buffer, static_cast<std::size_t>(got));
      return true;
   }

   pid_t m_pid = -1;
   int m_fd = -1;
   bool m_eof = false;
   bool m_reaped = false;
   std::string m_output;
};

struct Finished
{
   std::optional<int> exitCode;
   std::string output;
};

Finished RunToEnd(const std::vector<std::string>& arguments)
{
   ChildProcess child(arguments);
   Finished finished;
   finished.exitCode = child.WaitForExit();
   finished.output = child.Output();
   return finished;
}

std::string UniqueName(const std::string& stem)
{
   static int counter = 0;
   return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// True once some thread waits on the event (its waiter count says so).
bool WaitUntilWaitedOn(const Win32::CEvent& event)
{
   const auto deadline = std::chrono::steady_clock::now() + 10s;
   while (event.GetEvent().Word()->waiters.load() == 0)
   {
      if (std::chrono::steady_clock::now() > deadline)
      {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

bool SegmentExists(const std::wstring& eventName)
{
   return fs::exists("/dev/shm" + Platform::NamedEvent::SegmentName(eventName));
}

class ProgramsTest : public ::testing::Test
{
protected:
   ProgramsTest() : directory(fs::temp_directory_path() / UniqueName("velmora-programs"))
   {
      fs::create_directories(directory);
   }

   ~ProgramsTest() override
   {
      std::error_code ignored;
      fs::remove_all(directory, ignored);
   }

   std::string Kelvane() const { return (BinaryDirectory() / "kelvane").string(); }
   std::string Kelvanectl() const { return (BinaryDirectory() / "kelvanectl").string(); }

   // A server with its own instance and log in the temporary folder.
   struct Server
   {
      std::string instance;
      fs::path log;
      std::unique_ptr<ChildProcess> process;
      std::unique_ptr<Win32::CEvent> shutdown;
      std::unique_ptr<Win32::CEvent> pauseResume;
   };

   Server StartServer(std::vector<std::string> extra = {}, std::optional<fs::path> log = {},
                      std::optional<std::string> instance = {})
   {
      Server server;
      server.instance = instance ? *instance : UniqueName("prog");
      server.log = log ? *log : directory / (server.instance + ".log");
      std::vector<std::string> arguments = {Kelvane(), "--instance", server.instance, "--log-file",
                                            server.log.string()};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      server.process = std::make_unique<ChildProcess>(arguments);
      return server;
   }

   // Waits until the server's control loop waits on its events; opens them
   // (as a controller would) to see that.
   ::testing::AssertionResult WaitUntilControllable(Server& server)
   {
      if (!server.process->WaitForOutput("Port 5002: StartAcceptingConnections()"))
      {
         return ::testing::AssertionFailure() << "no start: " << server.process->Output();
      }
      const Kelvane::ControlEventNames names = Kelvane::MakeControlEventNames(server.instance);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!server.shutdown)
      {
         try
         {
            server.shutdown =
                std::make_unique<Win32::CEvent>(Win32::CEvent::OpenExistingTag{}, names.shutdown);
            server.pauseResume = std::make_unique<Win32::CEvent>(Win32::CEvent::OpenExistingTag{},
                                                                 names.pauseResume);
         }
         catch (const Win32::CWin32Exception& e)
         {
            server.shutdown.reset();
            // The events are built right after the listeners start; until
            // then, wait a little on the output (which also notices a death).
            if (e.GetError() != ENOENT || std::chrono::steady_clock::now() > deadline ||
                server.process->WaitForOutput("\x01", 0, 5ms))
            {
               return ::testing::AssertionFailure() << "cannot open the events";
            }
         }
      }
      if (!WaitUntilWaitedOn(*server.pauseResume))
      {
         return ::testing::AssertionFailure() << "the loop never waits";
      }
      return ::testing::AssertionSuccess();
   }

   Finished Control(const Server& server, const std::string& command)
   {
      return RunToEnd({Kelvanectl(), "--instance", server.instance, command});
   }

   // Stops the server through kelvanectl and returns its exit code.
   std::optional<int> ShutDown(Server& server)
   {
      const Finished control = Control(server, "shutdown");
      EXPECT_EQ(control.exitCode, 0) << control.output;
      const std::optional<int> exitCode = server.process->WaitForExit();
      server.pauseResume.reset();
      server.shutdown.reset();
      return exitCode;
   }

   fs::path directory;
};

std::string ReadFile(const fs::path& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream content;
   content << in.rdbuf();
   return content.str();
}

TEST_F(ProgramsTest, KelvanectlShutdownStopsTheServerInOrderWithExitCodeZero)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   const auto first = output.find("Port 5001: WaitForShutdownToComplete()");
   const auto second = output.find("Port 5002: WaitForShutdownToComplete()");
   ASSERT_NE(first, std::string::npos) << output;
   ASSERT_NE(second, std::string::npos) << output;
   EXPECT_LT(first, second);

   // The log holds the same lines after one banner, with CR LF line ends.
   const std::string log = ReadFile(server.log);
   EXPECT_EQ(log.rfind("****************New Log*****************\r\n", 0), 0u) << log;
   EXPECT_NE(log.find(": Port 5001: Start()\r\n"), std::string::npos) << log;
   EXPECT_NE(log.find(": Port 5002: WaitForShutdownToComplete()\r\n"), std::string::npos) << log;
}

TEST_F(ProgramsTest, KelvanectlPauseResumeTogglesBothListenersInPortOrder)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   ChildProcess& process = *server.process;
   const std::size_t started = process.Output().size();

   Finished control = Control(server, "pause-resume");
   EXPECT_EQ(control.exitCode, 0) << control.output;
   const auto stop5001 = process.WaitForOutput("Port 5001: StopAcceptingConnections()", started);
   const auto stop5002 = process.WaitForOutput("Port 5002: StopAcceptingConnections()", started);
   ASSERT_TRUE(stop5001 && stop5002) << process.Output();
   EXPECT_LT(*stop5001, *stop5002);

   ASSERT_TRUE(WaitUntilWaitedOn(*server.pauseResume));
   control = Control(server, "pause-resume");
   EXPECT_EQ(control.exitCode, 0) << control.output;
   const auto start5001 =
       process.WaitForOutput("Port 5001: StartAcceptingConnections()", *stop5002);
   const auto start5002 =
       process.WaitForOutput("Port 5002: StartAcceptingConnections()", *stop5002);
   ASSERT_TRUE(start5001 && start5002) << process.Output();
   EXPECT_LT(*start5001, *start5002);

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
   const std::size_t started = server.process->Output().size();
   EXPECT_EQ(Control(server, "pause-resume").exitCode, 0);
   EXPECT_TRUE(server.process->WaitForOutput("Port 5002: StopAcceptingConnections()", started));
   EXPECT_EQ(server.process->Output().find("WaitForShutdownToComplete"), std::string::npos);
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
   // Nobody holds the events any more: the controller finds no server, and
   // its attempt must not reach the next server of that instance.
   const Finished control = RunToEnd({Kelvanectl(), "--instance", instance, "shutdown"});
   EXPECT_EQ(control.exitCode, 1) << control.output;
   EXPECT_NE(control.output.find("no server is running"), std::string::npos) << control.output;

   Server next = StartServer({}, {}, instance);
   ASSERT_TRUE(WaitUntilControllable(next));
   EXPECT_FALSE(next.shutdown->Wait(0));
   const std::size_t started = next.process->Output().size();
   EXPECT_EQ(Control(next, "pause-resume").exitCode, 0);
   EXPECT_TRUE(next.process->WaitForOutput("Port 5002: StopAcceptingConnections()", started));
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
      EXPECT_NE(output.find("Port 5002: WaitForShutdownToComplete()"), std::string::npos) << output;
   }
}

TEST_F(ProgramsTest, ServersOfDifferentInstancesAreControlledSeparately)
{
   Server a = StartServer();
   Server b = StartServer();
   ASSERT_TRUE(WaitUntilControllable(a));
   ASSERT_TRUE(WaitUntilControllable(b));
   EXPECT_EQ(ShutDown(a), 0);
   const std::size_t started = b.process->Output().size();
   EXPECT_EQ(Control(b, "pause-resume").exitCode, 0);
   EXPECT_TRUE(b.process->WaitForOutput("Port 5002: StopAcceptingConnections()", started));
   EXPECT_EQ(ShutDown(b), 0);
}

TEST_F(ProgramsTest, UnknownArgumentsAreNamedInOneTraceLineAndIgnored)
{
   Server server = StartServer({"--bogus", "extra"});
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_NE(server.process->Output().find(": Ignored command-line arguments: --bogus extra\n"),
             std::string::npos)
       << server.process->Output();
   EXPECT_EQ(ShutDown(server), 0);
}

TEST_F(ProgramsTest, ALogThatCannotBeOpenedStillLeavesTheConsoleTrace)
{
   for (const fs::path& log : {directory / "missing" / "folder" / "k.log", directory})
   {
      Server server = StartServer({}, log);
      ASSERT_TRUE(WaitUntilControllable(server)) << log;
      EXPECT_EQ(ShutDown(server), 0) << log;
      EXPECT_NE(server.process->Output().find("Port 5002: WaitForShutdownToComplete()"),
                std::string::npos);
   }
   EXPECT_FALSE(fs::exists(directory / "missing"));
}

TEST_F(ProgramsTest, UnsafeInstanceNamesAreRefusedByBothPrograms)
{
   for (const std::string instance : {"a/b", "../up", "", "x y"})
   {
      const Finished server = RunToEnd(
          {Kelvane(), "--instance", instance, "--log-file", (directory / "bad.log").string()});
      EXPECT_EQ(server.exitCode, 2) << instance;
      EXPECT_NE(server.output.find("Invalid instance name"), std::string::npos) << server.output;
      EXPECT_EQ(server.output.find("Port 5001"), std::string::npos) << server.output;

      const Finished control = RunToEnd({Kelvanectl(), "--instance", instance, "shutdown"});
      EXPECT_EQ(control.exitCode, 2) << instance;
      EXPECT_NE(control.output.find("Invalid instance name"), std::string::npos) << control.output;
   }
}

TEST_F(ProgramsTest, KelvanectlNeedsExactlyOneKnownCommand)
{
   for (const std::vector<std::string>& arguments : {std::vector<std::string>{Kelvanectl()},
                                                     {Kelvanectl(), "restart"},
                                                     {Kelvanectl(), "shutdown", "pause-resume"}})
   {
      const Finished control = RunToEnd(arguments);
      EXPECT_EQ(control.exitCode, 2) << arguments.back() << ": " << control.output;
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
