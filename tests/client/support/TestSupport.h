#pragma once

// What the client's tests share: a directory of demo certificates that
// becomes the working directory (the client reads "./root.pem" and
// "./client.pem"), the TLS echo peer process, message boxes and trace text
// captured instead of shown, and bounded waiting on the Qt event loop.

#include <client/Afx/DebugOutput.h>
#include <client/Afx/MessageBox.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace TidewellTest
{

inline std::string SourceDir()
{
   return VELMORA_SOURCE_DIR;
}

// A fresh certificate directory: root.pem, server.pem, client.pem from the
// demo script, plus prefix-server.pem whose common name
// "localhost.tidewell" begins with "localhost".
inline std::string MakeCertificateDirectory()
{
   char pattern[] = "/tmp/tidewell-certs-XXXXXX";
   const char* dir = mkdtemp(pattern);
   if (!dir)
   {
      throw std::runtime_error("mkdtemp failed");
   }
   const std::string d = dir;
   const std::string script = SourceDir() + "/tools/make-demo-certs '" + d + "' >/dev/null 2>&1";
   if (std::system(script.c_str()) != 0)
   {
      throw std::runtime_error("make-demo-certs failed");
   }
   const std::string prefix =
       "cd '" + d +
       "' && export TW_PASS=mossgate && "
       "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out prefix.key "
       ">/dev/null 2>&1 && "
       "openssl req -new -key prefix.key -subj '/O=Velmora Demo/CN=localhost.tidewell' "
       "-out prefix.csr >/dev/null 2>&1 && "
       "openssl x509 -req -in prefix.csr -CA root.pem -CAkey root.key -passin env:TW_PASS "
       "-set_serial 77 -days 30 -out prefix.crt >/dev/null 2>&1 && "
       "cat prefix.crt prefix.key > prefix-server.pem";
   if (std::system(prefix.c_str()) != 0)
   {
      throw std::runtime_error("making the prefix certificate failed");
   }
   return d;
}

// The certificate directory of the whole test program, made once and made
// the working directory.
inline const std::string& CertificateDirectory()
{
   static const std::string dir = []
   {
      std::string d = MakeCertificateDirectory();
      if (chdir(d.c_str()) != 0)
      {
         throw std::runtime_error("chdir failed");
      }
      return d;
   }();
   return dir;
}

inline void RemoveCertificateDirectory()
{
   std::error_code ignored;
   std::filesystem::remove_all(CertificateDirectory(), ignored);
}

// Runs the Qt event loop of the calling thread until `done` holds or the
// time is up; returns `done()`.
// Whether this machine has the IPv6 loopback address (a container may not).
inline bool HasIPv6Loopback()
{
   const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (probe < 0)
   {
      return false;
   }
   sockaddr_in6 address{};
   address.sin6_family = AF_INET6;
   address.sin6_addr = in6addr_loopback;
   const bool bound = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
   close(probe);
   return bound;
}

inline bool WaitFor(const std::function<bool()>& done, int milliseconds = 15000)
{
   QDeadlineTimer deadline(milliseconds);
   while (!done())
   {
      if (deadline.hasExpired())
      {
         return done();
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QCoreApplication::sendPostedEvents();
   }
   return true;
}

// A child process with its standard streams redirected, started with
// posix_spawn (Qt's QProcess spawns in a way that hides the parent's later
// synchronisation from ThreadSanitizer).
class CChild
{
public:
   // `input`: the child's standard input fd (or -1 for /dev/null); `output`
   // and `error`: fds for its standard output and error (or -1 to inherit).
   CChild(const std::vector<std::string>& arguments, int input, int output, int error)
   {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      if (input >= 0)
      {
         posix_spawn_file_actions_adddup2(&actions, input, 0);
      }
      else
      {
         posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      }
      if (output >= 0)
      {
         posix_spawn_file_actions_adddup2(&actions, output, 1);
      }
      if (error >= 0)
      {
         posix_spawn_file_actions_adddup2(&actions, error, 2);
      }
      std::vector<char*> argv;
      for (const std::string& argument : arguments)
      {
         argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      const int result = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (result != 0)
      {
         throw std::runtime_error("posix_spawn failed");
      }
      m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
   }

   ~CChild()
   {
      if (m_pid > 0 && !Wait(10000))
      {
         kill(m_pid, SIGKILL);
         Wait(10000);
      }
      if (m_pidfd >= 0)
      {
         close(m_pidfd);
      }
   }

   // Waits at most `milliseconds` for the child to end; true once it has,
   // with its exit code in ExitCode (-1 for a signal).
   bool Wait(int milliseconds)
   {
      if (m_pid <= 0)
      {
         return true;
      }
      pollfd ready{m_pidfd, POLLIN, 0};
      if (m_pidfd >= 0 && poll(&ready, 1, milliseconds) <= 0)
      {
         return false;
      }
      int status = 0;
      if (waitpid(m_pid, &status, 0) != m_pid)
      {
         return false;
      }
      m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      m_pid = -1;
      return true;
   }

   int ExitCode() const { return m_exitCode; }

private:
   pid_t m_pid = -1;
   int m_pidfd = -1;
   int m_exitCode = -1;
};

// The TLS echo peer (tests/client/support/echo_peer.py), on 127.0.0.1 port 0.
class CEchoPeer
{
public:
   explicit CEchoPeer(const std::vector<std::string>& options = {})
   {
      int input[2];
      int output[2];
      if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
      {
         throw std::runtime_error("pipe failed");
      }
      std::vector<std::string> arguments = {
          "python3", SourceDir() + "/tests/client/support/echo_peer.py", CertificateDirectory()};
      arguments.insert(arguments.end(), options.begin(), options.end());
      m_child = std::make_unique<CChild>(arguments, input[0], output[1], -1);
      close(input[0]);
      close(output[1]);
      m_input = input[1];
      m_port = ReadPort(output[0]);
      close(output[0]);
   }

   ~CEchoPeer()
   {
      // The peer ends when its standard input closes.
      close(m_input);
      m_child.reset();
   }

   int Port() const { return m_port; }

private:
   static int ReadPort(int fd)
   {
      std::string line;
      while (line.find('\n') == std::string::npos)
      {
         pollfd ready{fd, POLLIN, 0};
         char buffer[64];
         ssize_t n = 0;
         if (poll(&ready, 1, 15000) <= 0 || (n = read(fd, buffer, sizeof(buffer))) <= 0)
         {
            throw std::runtime_error("echo peer did not report its port");
         }
         line.append(buffer, static_cast<std::size_t>(n));
      }
      if (line.rfind("PORT ", 0) != 0)
      {
         throw std::runtime_error("echo peer did not report its port");
      }
      return std::atoi(line.c_str() + 5);
   }

   std::unique_ptr<CChild> m_child;
   int m_input = -1;
   int m_port = 0;
};

// Message boxes recorded instead of shown, from any thread.
class CMessageBoxRecorder
{
public:
   CMessageBoxRecorder()
   {
      SetMessageBoxHandler(
          [this](const std::string& text, const std::string& caption, UINT)
          {
             std::lock_guard<std::mutex> owner(m_lock);
             m_boxes.push_back(caption + ": " + text);
             return IDOK;
          });
   }
   ~CMessageBoxRecorder() { SetMessageBoxHandler({}); }

   std::vector<std::string> Boxes()
   {
      std::lock_guard<std::mutex> owner(m_lock);
      return m_boxes;
   }

   bool Contains(const std::string& part)
   {
      for (const std::string& box : Boxes())
      {
         if (box.find(part) != std::string::npos)
         {
            return true;
         }
      }
      return false;
   }

private:
   std::mutex m_lock;
   std::vector<std::string> m_boxes;
};

// A port on 127.0.0.1 where nothing listens: bound, never listened on, and
// held for the test's duration so nobody else takes it.
class CDeadPort
{
public:
   CDeadPort()
   {
      // No proxy lookup: it would start a thread of Qt's for nothing.
      m_socket.setProxy(QNetworkProxy::NoProxy);
      if (!m_socket.bind(QHostAddress::LocalHost, 0))
      {
         throw std::runtime_error("bind failed");
      }
   }
   int Port() const { return m_socket.localPort(); }

private:
   QTcpSocket m_socket;
};

} // namespace TidewellTest
