// kelvane and kelvanectl as programs: started from the build's bin/ folder,
// each server with its own --instance, free ports (--ports 0,0) and a log in
// a temporary folder that also holds its certificates. Tests wait on the
// programs' output, their exit and the servers' waits on their events, never
// on sleeps; TLS peers are Python's ssl module (tls_echo_peer.py).

#include <Platform/BlockingSocket.h>
#include <Platform/NamedEvent.h>
#include <Socket/Socket.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <server/ControlEvents.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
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
   // Runs in `workingDirectory` when one is given.
   explicit ChildProcess(const std::vector<std::string>& arguments,
                         const fs::path& workingDirectory = {})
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
         if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
         {
            ::_exit(126);
         }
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

// Waits (bounded) until no process holds the named event: opening an
// existing one then fails (and removes what a dead holder left).
bool WaitUntilNobodyHolds(const std::wstring& eventName)
{
   const auto deadline = std::chrono::steady_clock::now() + 10s;
   for (;;)
   {
      std::unique_ptr<Platform::NamedEvent> event;
      if (Platform::NamedEvent::Open(eventName, false, Platform::NamedEvent::Mode::OpenExisting,
                                     event) == ENOENT)
      {
         return true;
      }
      event.reset();
      if (std::chrono::steady_clock::now() > deadline)
      {
         return false;
      }
      std::this_thread::sleep_for(5ms);
   }
}

// Whether a TCP connection to the loopback port is accepted now.
bool Connects(std::uint16_t port)
{
   try
   {
      Socket::CSocket socket(Platform::CreateStreamSocket());
      socket.Connect(Socket::InternetAddress(Platform::ParseDottedAddress("127.0.0.1"), port));
      return true;
   }
   catch (const Socket::CSocket::Exception&)
   {
      return false;
   }
}

// Waits (bounded) until the port accepts connections or refuses them, as
// `accepting` asks; a pause or resume takes effect shortly after its pulse.
bool WaitUntilAccepting(std::uint16_t port, bool accepting)
{
   const auto deadline = std::chrono::steady_clock::now() + 10s;
   while (Connects(port) != accepting)
   {
      if (std::chrono::steady_clock::now() > deadline)
      {
         return false;
      }
      std::this_thread::sleep_for(5ms);
   }
   return true;
}

constexpr const char* kAccepting = "Accepting connections on ports ";

// The ports of "Accepting connections on ports A and B" in `output`.
std::optional<std::pair<std::uint16_t, std::uint16_t>> AcceptingPorts(const std::string& output)
{
   const std::size_t at = output.find(kAccepting);
   if (at == std::string::npos)
   {
      return std::nullopt;
   }
   unsigned first = 0;
   unsigned second = 0;
   if (std::sscanf(output.c_str() + at + std::strlen(kAccepting), "%u and %u", &first, &second) !=
       2)
   {
      return std::nullopt;
   }
   return std::pair{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(second)};
}

std::string Hex(const std::string& bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string hex;
   for (const unsigned char byte : bytes)
   {
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
   }
   return hex;
}

// A framed message: the payload's length, 4 bytes big-endian, then the payload.
std::string Framed(const std::string& payload, std::uint32_t length)
{
   std::string message;
   for (int shift = 24; shift >= 0; shift -= 8)
   {
      message += static_cast<char>((length >> shift) & 0xFF);
   }
   return message + payload;
}

std::string Framed(const std::string& payload)
{
   return Framed(payload, static_cast<std::uint32_t>(payload.size()));
}

class ProgramsTest : public ::testing::Test
{
protected:
   ProgramsTest() : directory(fs::temp_directory_path() / UniqueName("velmora-programs"))
   {
      fs::create_directories(directory);
      // The servers run here and read ./server.pem and ./root.pem.
      for (const char* name : {"root.pem", "server.pem", "client.pem"})
      {
         fs::copy_file(fs::path(VELMORA_TEST_CERTS) / name, directory / name);
      }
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
      // The first (no client certificate) and the second port.
      std::uint16_t ports[2] = {0, 0};
   };

   Server StartServer(std::vector<std::string> extra = {}, std::optional<fs::path> log = {},
                      std::optional<std::string> instance = {})
   {
      Server server;
      server.instance = instance ? *instance : UniqueName("prog");
      server.log = log ? *log : directory / (server.instance + ".log");
      std::vector<std::string> arguments = {Kelvane(), "--instance", server.instance, "--log-file",
                                            server.log.string()};
      if (std::find(extra.begin(), extra.end(), "--ports") == extra.end())
      {
         arguments.insert(arguments.end(), {"--ports", "0,0"});
      }
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      server.process = std::make_unique<ChildProcess>(arguments, directory);
      return server;
   }

   // Waits until the server's control loop waits on its events; opens them
   // (as a controller would) to see that.
   ::testing::AssertionResult WaitUntilControllable(Server& server)
   {
      if (!server.process->WaitForOutput(kAccepting) ||
          !server.process->WaitForOutput("\n", *server.process->WaitForOutput(kAccepting)))
      {
         return ::testing::AssertionFailure() << "no start: " << server.process->Output();
      }
      const auto ports = AcceptingPorts(server.process->Output());
      if (!ports || ports->first == 0 || ports->second == 0)
      {
         return ::testing::AssertionFailure() << "no ports: " << server.process->Output();
      }
      server.ports[0] = ports->first;
      server.ports[1] = ports->second;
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

   // Runs the Python TLS peer with `arguments` and returns its result line.
   std::string Peer(const std::vector<std::string>& arguments)
   {
      std::vector<std::string> command = {"/usr/bin/python3", VELMORA_TLS_PEER, directory.string()};
      command.insert(command.end(), arguments.begin(), arguments.end());
      ChildProcess peer(command);
      const std::optional<int> exitCode = peer.WaitForExit(30s);
      std::string output = peer.Output();
      while (!output.empty() && output.back() == '\n')
      {
         output.pop_back();
      }
      return exitCode == 0 ? output : "peer failed: " + output;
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
      EXPECT_NE(server.process->Output().find(": Sockets:\r\n"), std::string::npos);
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
      EXPECT_EQ(server.output.find(kAccepting), std::string::npos) << server.output;

      const Finished control = RunToEnd({Kelvanectl(), "--instance", instance, "shutdown"});
      EXPECT_EQ(control.exitCode, 2) << instance;
      EXPECT_NE(control.output.find("Invalid instance name"), std::string::npos) << control.output;
   }
}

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

   // 1021 payload bytes are refused with exactly the refusal text.
   EXPECT_EQ(Peer({"reply", first, Hex(Framed(std::string(1021, 'x')))}),
             "reply " + Hex("Too much data! Go away!\r\n"));
   EXPECT_TRUE(server.process->WaitForOutput(": Too much data!\n"));

   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   EXPECT_EQ(output.find("this: ", output.find(": Buffers:\r\n")), std::string::npos) << output;
}

TEST_F(ProgramsTest, ShutdownEndsTheConnectionsOfBothPortsAndLeavesNothingOver)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   ChildProcess peer({"/usr/bin/python3", VELMORA_TLS_PEER, directory.string(), "hold",
                      std::to_string(server.ports[0]), std::to_string(server.ports[1])});
   ASSERT_TRUE(peer.WaitForOutput("ready\n", 0, 30s)) << peer.Output();

   EXPECT_EQ(ShutDown(server), 0);
   EXPECT_TRUE(peer.WaitForOutput("closed\n", 0, 30s)) << peer.Output();
   EXPECT_EQ(peer.WaitForExit(), 0);

   const std::string& output = server.process->Output();
   const auto buffers = output.find(": Buffers:\r\n");
   const auto sockets = output.find(": Sockets:\r\n");
   ASSERT_NE(buffers, std::string::npos) << output;
   ASSERT_NE(sockets, std::string::npos) << output;
   // Nothing listed under either heading: no object's description follows.
   EXPECT_EQ(output.find("this: ", buffers), std::string::npos) << output;
   EXPECT_EQ(output.find("OnSecureSocketReleased", sockets), std::string::npos) << output;
}

TEST_F(ProgramsTest, AMissingServerCertificateIsAnUnexpectedExceptionAndExitCodeZero)
{
   fs::remove(directory / "server.pem");
   Server server = StartServer();
   EXPECT_EQ(server.process->WaitForExit(), 0);
   const std::string& output = server.process->Output();
   EXPECT_NE(output.find(": Unexpected exception\n"), std::string::npos) << output;
   EXPECT_EQ(output.find(kAccepting), std::string::npos) << output;
   EXPECT_EQ(output.find("Buffers:"), std::string::npos) << output;
}

TEST_F(ProgramsTest, ATakenSecondPortIsReportedAndTheServerEndsInOrderWithExitCodeZero)
{
   // Held here, so the server's second listener cannot bind it while its
   // first already accepts.
   Socket::CSocket taken(Platform::CreateStreamSocket());
   taken.Bind(Socket::InternetAddress(0, 0));
   taken.Listen(5);
   Platform::SocketAddressIPv4 bound;
   std::uint32_t length = sizeof bound;
   taken.GetSockName(&bound, &length);
   const std::uint16_t port = Platform::HostToNetworkShort(bound.port);

   Server server = StartServer({"--ports", "0," + std::to_string(port)});
   EXPECT_EQ(server.process->WaitForExit(), 0);
   const std::string& output = server.process->Output();
   EXPECT_NE(output.find(": Exception: CSocket::Bind() - "), std::string::npos) << output;
   EXPECT_EQ(output.find(kAccepting), std::string::npos) << output;
   // Unwound without the statistics, the pools' threads ended first.
   EXPECT_EQ(output.find("Buffers:"), std::string::npos) << output;
   EXPECT_NE(output.find("OnThreadDestroyed"), std::string::npos) << output;
}

TEST_F(ProgramsTest, QuietKeepsTheStartAndEndButNoConnectionChatter)
{
   Server server = StartServer({"--quiet"});
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(Peer({"echo", std::to_string(server.ports[0]), "nocert", Hex(Framed("hush"))}), "ok");
   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   for (const char* chatter : {"OnThread", "OnBuffer", "OnSocket", "New buffer", "Message size",
                               "OnSecureConnectionEstablished", "68 75 73 68"})
   {
      EXPECT_EQ(output.find(chatter), std::string::npos) << chatter << "\n" << output;
   }
   EXPECT_NE(output.find(": Buffers:\r\n"), std::string::npos) << output;
   EXPECT_NE(output.find(": Sockets:\r\n"), std::string::npos) << output;
}

TEST_F(ProgramsTest, APassPhraseFileUnlocksTheKeyAndAWrongOneStopsTheStart)
{
   const fs::path phrase = directory / "phrase";
   std::ofstream(phrase) << "mossgate\n";
   Server server = StartServer({"--pass-phrase-file", phrase.string()});
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(ShutDown(server), 0);
   EXPECT_EQ(server.process->Output().find("mossgate"), std::string::npos);

   std::ofstream(phrase) << "not the phrase\n";
   Server wrong = StartServer({"--pass-phrase-file", phrase.string()});
   EXPECT_EQ(wrong.process->WaitForExit(), 0);
   EXPECT_NE(wrong.process->Output().find(": Unexpected exception\n"), std::string::npos)
       << wrong.process->Output();
   EXPECT_EQ(wrong.process->Output().find("not the phrase"), std::string::npos);

   Server missing = StartServer({"--pass-phrase-file", (directory / "absent").string()});
   EXPECT_EQ(missing.process->WaitForExit(), 0);
   EXPECT_NE(missing.process->Output().find(": Exception: LoadPassPhraseFile() - "),
             std::string::npos)
       << missing.process->Output();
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
