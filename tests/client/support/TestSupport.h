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
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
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

// The TLS echo peer (tests/client/support/echo_peer.py), on 127.0.0.1 port 0.
class CEchoPeer
{
public:
   explicit CEchoPeer(const QStringList& options = {})
   {
      QStringList arguments;
      arguments << QString::fromStdString(SourceDir() + "/tests/client/support/echo_peer.py")
                << QString::fromStdString(CertificateDirectory()) << options;
      m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      m_process.start(QStringLiteral("python3"), arguments);
      if (!m_process.waitForStarted(10000))
      {
         throw std::runtime_error("echo peer did not start");
      }
      QDeadlineTimer deadline(15000);
      while (!m_process.canReadLine() && !deadline.hasExpired())
      {
         m_process.waitForReadyRead(100);
      }
      const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
      if (!line.startsWith(QStringLiteral("PORT ")))
      {
         throw std::runtime_error("echo peer did not report its port");
      }
      m_port = line.mid(5).toInt();
   }

   ~CEchoPeer()
   {
      // The peer ends when its standard input closes.
      m_process.closeWriteChannel();
      if (!m_process.waitForFinished(10000))
      {
         m_process.kill();
         m_process.waitForFinished(5000);
      }
   }

   int Port() const { return m_port; }

private:
   QProcess m_process;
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
