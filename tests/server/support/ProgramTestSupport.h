#pragma once

// The fixture of the program tests: kelvane and kelvanectl started from the
// build's bin/ folder, each server with its own --instance, free ports
// (--ports 0,0) and a log in a temporary folder that also holds its
// certificates. Waits are on the programs' output, their exit and the
// servers' waits on their events, never on sleeps.

#include <Platform/IO/BlockingSocket.h>
#include <Platform/Sync/NamedEvent.h>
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

namespace Velmora::Kelvane::ProgramFixture
{

namespace fs = std::filesystem;
using namespace Velmora;
using namespace std::chrono_literals;

inline fs::path BinaryDirectory()
{
   // Test programs live in <build>/tests, the programs in <build>/bin.
   return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// A started program whose standard output and error arrive through one pipe.
// Only this object's own process is ever signalled.
class ChildProcess
{
public:
   // Runs in `workingDirectory` when one is given. Standard error joins
   // standard output in Output() unless `separateErrors`: it then goes to
   // Errors().
   explicit ChildProcess(const std::vector<std::string>& arguments,
                         const fs::path& workingDirectory = {}, bool separateErrors = false)
   {
      int fds[2];
      int errorFds[2] = {-1, -1};
      if (::pipe2(fds, O_CLOEXEC) != 0 || (separateErrors && ::pipe2(errorFds, O_CLOEXEC) != 0))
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
         ::dup2(separateErrors ? errorFds[1] : fds[1], 2);
         if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
         {
            ::_exit(126);
         }
         ::execv(argv[0], argv.data());
         ::_exit(127);
      }
      ::close(fds[1]);
      m_fd = fds[0];
      if (separateErrors)
      {
         ::close(errorFds[1]);
         m_errorFd = errorFds[0];
      }
      else
      {
         m_errorEof = true;
      }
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
      if (m_errorFd >= 0)
      {
         ::close(m_errorFd);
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
      while (!m_eof || !m_errorEof)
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
   const std::string& Errors() const { return m_errors; }

private:
   // One read of whatever is there, waiting until the deadline; false at the
   // deadline or at the end of the output.
   bool ReadSome(std::chrono::steady_clock::time_point deadline)
   {
      if (m_eof && m_errorEof)
      {
         return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
      {
         return false;
      }
      pollfd descriptors[2] = {{m_eof ? -1 : m_fd, POLLIN, 0},
                               {m_errorEof ? -1 : m_errorFd, POLLIN, 0}};
      const int ready = ::poll(descriptors, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
      {
         return true;
      }
      if (ready <= 0)
      {
         return false;
      }
      if (descriptors[0].revents != 0)
      {
         ReadInto(m_fd, m_output, m_eof);
      }
      if (descriptors[1].revents != 0)
      {
         ReadInto(m_errorFd, m_errors, m_errorEof);
      }
      return true;
   }

   static void ReadInto(int fd, std::string& text, bool& eof)
   {
      char buffer[4096];
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got <= 0)
      {
         eof = true;
         return;
      }
      text.append(buffer, static_cast<std::size_t>(got));
   }

   pid_t m_pid = -1;
   int m_fd = -1;
   int m_errorFd = -1;
   bool m_eof = false;
   bool m_errorEof = false;
   bool m_reaped = false;
   std::string m_output;
   std::string m_errors;
};

struct Finished
{
   std::optional<int> exitCode;
   std::string output;
   // Standard error, when it was kept apart; otherwise it is in `output`.
   std::string errors;
};

inline Finished RunToEnd(const std::vector<std::string>& arguments, bool separateErrors = false,
                         const fs::path& workingDirectory = {})
{
   ChildProcess child(arguments, workingDirectory, separateErrors);
   Finished finished;
   finished.exitCode = child.WaitForExit();
   finished.output = child.Output();
   finished.errors = child.Errors();
   return finished;
}

inline std::string UniqueName(const std::string& stem)
{
   static int counter = 0;
   return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// True once some thread waits on the event (its waiter count says so).
inline bool WaitUntilWaitedOn(const Win32::CEvent& event)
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

inline bool SegmentExists(const std::wstring& eventName)
{
   return fs::exists(Platform::NamedEvent::FilePath(eventName));
}

// Waits (bounded) until no process holds the named event: opening an
// existing one then fails (and removes what a dead holder left).
inline bool WaitUntilNobodyHolds(const std::wstring& eventName)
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
inline bool Connects(std::uint16_t port)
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
inline bool WaitUntilAccepting(std::uint16_t port, bool accepting)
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
inline std::optional<std::pair<std::uint16_t, std::uint16_t>>
AcceptingPorts(const std::string& output)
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

inline std::string Hex(const std::string& bytes)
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
inline std::string Framed(const std::string& payload, std::uint32_t length)
{
   std::string message;
   for (int shift = 24; shift >= 0; shift -= 8)
   {
      message += static_cast<char>((length >> shift) & 0xFF);
   }
   return message + payload;
}

inline std::string Framed(const std::string& payload)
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
                      std::optional<std::string> instance = {}, bool separateErrors = false)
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
      server.process = std::make_unique<ChildProcess>(arguments, directory, separateErrors);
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

inline std::string ReadFile(const fs::path& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream content;
   content << in.rdbuf();
   return content.str();
}

} // namespace Velmora::Kelvane::ProgramFixture
