#pragma once

// The echo server over real loopback TLS, assembled as the program does it
// (one I/O pool, lock pool, echo worker pool, SSL context, socket and buffer
// allocator, and the two servers; the first without, the second with client
// certificates), on ports the system picks. Clients are blocking OpenSSL
// connections in which every Send is one TLS record.

#include <server/EchoServer.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/IO/BlockingSocket.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Monitors.h>
#include <Socket/Socket.h>
#include <Win32/Exception.h>
#include <Win32/NamedIndex.h>
#include <Win32/SharedCriticalSection.h>
#include <Win32/Utils.h>
#include <server/ServerContext.h>
#include <server/ThreadPool.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Velmora::Kelvane::EchoFixture
{

namespace fs = std::filesystem;
using namespace Velmora;
using namespace std::chrono_literals;

inline const std::string kRefusal = "Too much data! Go away!\r\n";

// A client writing to a connection the server has ended must see EPIPE, not
// die of SIGPIPE (OpenSSL's socket writes do not ask for MSG_NOSIGNAL).
inline const bool kIgnoringSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

inline std::uint32_t Loopback()
{
   return Platform::ParseDottedAddress("127.0.0.1");
}

// The length field of a message: 4 bytes, big-endian.
inline std::string Header(std::uint32_t length)
{
   std::string header;
   for (int shift = 24; shift >= 0; shift -= 8)
   {
      header += static_cast<char>((length >> shift) & 0xFF);
   }
   return header;
}

inline std::string Framed(const std::string& payload)
{
   return Header(static_cast<std::uint32_t>(payload.size())) + payload;
}

// Every trace line, kept through the trace's filter (which still lets it
// through to the console and the log).
class TraceRecorder
{
public:
   TraceRecorder()
   {
      s_instance = this;
      Win32::SetTraceFilter(&Record);
   }
   ~TraceRecorder()
   {
      Win32::SetTraceFilter(nullptr);
      s_instance = nullptr;
   }
   TraceRecorder(const TraceRecorder&) = delete;
   TraceRecorder& operator=(const TraceRecorder&) = delete;

   std::vector<std::wstring> Lines()
   {
      std::lock_guard lock(m_mutex);
      return m_lines;
   }

   // Waits (bounded) until a line starting with `prefix` was traced.
   bool WaitForLineStartingWith(const std::wstring& prefix)
   {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, 20s,
                                [&]
                                {
                                   for (const std::wstring& line : m_lines)
                                   {
                                      if (line.starts_with(prefix))
                                      {
                                         return true;
                                      }
                                   }
                                   return false;
                                });
   }

   int Count(const std::wstring& line)
   {
      std::lock_guard lock(m_mutex);
      return static_cast<int>(std::count(m_lines.begin(), m_lines.end(), line));
   }

private:
   static bool Record(std::wstring_view text)
   {
      TraceRecorder* recorder = s_instance;
      {
         std::lock_guard lock(recorder->m_mutex);
         recorder->m_lines.emplace_back(text);
      }
      recorder->m_changed.notify_all();
      return false; // the console stays readable
   }

   static inline TraceRecorder* s_instance = nullptr;
   std::mutex m_mutex;
   std::condition_variable m_changed;
   std::vector<std::wstring> m_lines;
};

// The echo server, recording what reaches ReadCompleted.
class RecordingEchoServer : public Kelvane::CSocketServer
{
public:
   using Kelvane::CSocketServer::CSocketServer;

   // (sequence number, used bytes) of every decrypted buffer, per socket.
   std::vector<std::pair<std::uint32_t, std::uint32_t>> Reads(Socket::CAsyncSocket* socket)
   {
      std::lock_guard lock(m_mutex);
      return m_reads[socket];
   }

   std::vector<Socket::CAsyncSocket*> Sockets()
   {
      std::lock_guard lock(m_mutex);
      std::vector<Socket::CAsyncSocket*> sockets;
      for (const auto& [socket, reads] : m_reads)
      {
         sockets.push_back(socket);
      }
      return sockets;
   }

   // Reads that arrived on a socket whose small sends wait for
   // acknowledgements (Nagle's algorithm left on).
   int DelayedSockets()
   {
      std::lock_guard lock(m_mutex);
      return m_delayedSockets;
   }

   std::vector<std::wstring> Errors()
   {
      std::lock_guard lock(m_mutex);
      return m_errors;
   }

   // Buffers of cipher text the socket's connector has handed on to be sent.
   int CipherWrites(Socket::CAsyncSocket* socket)
   {
      std::lock_guard lock(m_mutex);
      return m_cipherWrites[socket];
   }

   void WriteCipherText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override
   {
      {
         std::lock_guard lock(m_mutex);
         ++m_cipherWrites[socket];
      }
      Kelvane::CSocketServer::WriteCipherText(socket, buffer);
   }

protected:
   void ReadCompleted(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override
   {
      {
         std::lock_guard lock(m_mutex);
         m_reads[socket].emplace_back(buffer->GetSequenceNumber(), buffer->GetUsed());
         int noDelay = 0;
         socklen_t length = sizeof noDelay;
         if (::getsockopt(socket->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 &&
             noDelay == 0)
         {
            ++m_delayedSockets;
         }
      }
      Kelvane::CSocketServer::ReadCompleted(socket, buffer);
   }

   using Kelvane::CSocketServer::OnError;
   void OnError(const std::wstring& message) override
   {
      {
         std::lock_guard lock(m_mutex);
         m_errors.push_back(message);
      }
      Kelvane::CSocketServer::OnError(message);
   }

private:
   std::mutex m_mutex;
   std::map<Socket::CAsyncSocket*, std::vector<std::pair<std::uint32_t, std::uint32_t>>> m_reads;
   std::vector<std::wstring> m_errors;
   std::map<Socket::CAsyncSocket*, int> m_cipherWrites;
   int m_delayedSockets = 0;
};

// The server's SSL context, built in the certificates' folder (or another
// one) as the program builds it in its working folder.
inline SSL_CTX* ServerContextFromTestCertificates(const fs::path& folder = VELMORA_TEST_CERTS)
{
   const fs::path previous = fs::current_path();
   fs::current_path(folder);
   SSL_CTX* context = nullptr;
   try
   {
      context = Kelvane::CreateServerContext();
   }
   catch (...)
   {
      fs::current_path(previous);
      throw;
   }
   fs::current_path(previous);
   return context;
}

inline int DemoPassPhrase(char* buffer, int size, int, void*)
{
   static const char phrase[] = "mossgate";
   if (size < static_cast<int>(sizeof phrase))
   {
      return 0;
   }
   std::memcpy(buffer, phrase, sizeof phrase);
   return static_cast<int>(sizeof phrase - 1);
}

// A client context that verifies the server against the demonstration
// root, presenting the demonstration client certificate when asked.
inline SSL_CTX* ClientContext(bool withCertificate)
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   SSL_CTX_set_default_passwd_cb(context, DemoPassPhrase);
   const std::string certs = VELMORA_TEST_CERTS;
   bool ok = SSL_CTX_load_verify_locations(context, (certs + "/root.pem").c_str(), nullptr) == 1;
   if (withCertificate)
   {
      ok =
          ok && SSL_CTX_use_certificate_chain_file(context, (certs + "/client.pem").c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(context, (certs + "/client.pem").c_str(), SSL_FILETYPE_PEM) ==
              1;
   }
   if (!ok)
   {
      SSL_CTX_free(context);
      throw std::runtime_error("cannot load the demonstration certificates");
   }
   return context;
}

// A blocking TLS client over a loopback socket; every read is bounded by
// 10 s. Each Send is one SSL_write, so one TLS record.
class Client
{
public:
   Client(std::uint16_t port, bool withCertificate)
       : m_context(ClientContext(withCertificate)), m_socket(Platform::CreateStreamSocket()),
         m_ssl(SSL_new(m_context))
   {
      m_socket.Connect(Socket::InternetAddress(Loopback(), port));
      m_socket.SetReadTimeout(10000);
      SSL_set_fd(m_ssl, static_cast<int>(m_socket.GetSocket()));
      SSL_set1_host(m_ssl, "localhost");
   }

   ~Client()
   {
      SSL_free(m_ssl);
      SSL_CTX_free(m_context);
   }

   Client(const Client&) = delete;
   Client& operator=(const Client&) = delete;

   bool Handshake() { return SSL_connect(m_ssl) == 1; }

   // After the handshake: the server certificate's subject, one line
   // ("/O=.../CN=..."), or empty without one.
   std::string PeerSubject() const
   {
      const X509* certificate = SSL_get0_peer_certificate(m_ssl);
      if (certificate == nullptr)
      {
         return std::string();
      }
      char line[256];
      X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
      return line;
   }

   bool Send(const std::string& record)
   {
      return SSL_write(m_ssl, record.data(), static_cast<int>(record.size())) ==
             static_cast<int>(record.size());
   }

   // Reads until `count` bytes came or the connection ended or failed.
   std::string Receive(std::size_t count)
   {
      std::string data;
      char chunk[4096];
      while (data.size() < count)
      {
         const int n =
             SSL_read(m_ssl, chunk, static_cast<int>(std::min(sizeof chunk, count - data.size())));
         if (n <= 0)
         {
            break;
         }
         data.append(chunk, static_cast<std::size_t>(n));
      }
      return data;
   }

   // Reads until the connection ended; false if it did not end in time.
   bool ReceiveToEnd(std::string& data)
   {
      char chunk[4096];
      for (;;)
      {
         const int n = SSL_read(m_ssl, chunk, sizeof chunk);
         if (n > 0)
         {
            data.append(chunk, static_cast<std::size_t>(n));
            continue;
         }
         const int error = SSL_get_error(m_ssl, n);
         ERR_clear_error();
         // A read time-out shows as a read that would block.
         return error != SSL_ERROR_WANT_READ &&
                !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      }
   }

private:
   SSL_CTX* m_context;
   Socket::CSocket m_socket;
   SSL* m_ssl;
};

// What main builds, in its order, with ports 0 and the monitors silent.
class Assembly
{
public:
   Assembly()
   {
      Win32::SetLogFileName("/dev/null");
      ioPool.Start();
      threadPool.Start();
      server1.Start();
      server1.StartAcceptingConnections();
      server2.Start();
      server2.StartAcceptingConnections();
   }

   ~Assembly()
   {
      if (!m_shutDown)
      {
         // A connection its client has just closed may still be on its way
         // to the worker that closes it; the worker pool's shutdown would
         // drop that request (and the socket with it).
         WaitUntilEverySocketIsReleased();
         ShutDown();
      }
      bufferAllocator.ReleaseBuffers();
      socketAllocator.ReleaseSockets();
   }

   Assembly(const Assembly&) = delete;
   Assembly& operator=(const Assembly&) = delete;

   // The program's shutdown steps 1 to 3.
   void ShutDown()
   {
      m_shutDown = true;
      server1.WaitForShutdownToComplete();
      server2.WaitForShutdownToComplete();
      threadPool.WaitForShutdownToComplete(15000, true);
      ioPool.Stop();
   }

   // Bounded: true once no socket is in use.
   bool WaitUntilEverySocketIsReleased()
   {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!socketAllocator.DebugString().empty())
      {
         if (std::chrono::steady_clock::now() > deadline)
         {
            return false;
         }
         std::this_thread::sleep_for(1ms);
      }
      return true;
   }

   std::uint16_t Port1() const { return server1.GetListeningPort(); }
   std::uint16_t Port2() const { return server2.GetListeningPort(); }

   Win32::CNamedIndex slotRegistry;
   Socket::CDebugIOPool ioPool{0, false};
   Win32::CSharedCriticalSection lockPool{47, 37};
   Kelvane::CThreadPool threadPool{lockPool, slotRegistry, 5, 5, 20, 5, 5000, 100, 10000};
   const std::uint32_t baseSlots = static_cast<std::uint32_t>(slotRegistry.Lock());
   OpenSSL::CUsesOpenSSL usesOpenSSL{true};
   OpenSSL::CSSLContext context{ServerContextFromTestCertificates()};
   Socket::CDebugAsyncSocketAllocator socketAllocator{lockPool, 10, baseSlots, true, false};
   Socket::CDebugBufferAllocator bufferAllocator{1024, 10, false};
   RecordingEchoServer server1{threadPool,
                               1024,
                               context,
                               false,
                               0,
                               0,
                               ioPool,
                               socketAllocator,
                               bufferAllocator,
                               50,
                               Kelvane::CSocketServer::kMaxPendingBytes};
   RecordingEchoServer server2{threadPool,
                               1024,
                               context,
                               true,
                               0,
                               0,
                               ioPool,
                               socketAllocator,
                               bufferAllocator,
                               50,
                               Kelvane::CSocketServer::kMaxPendingBytes};

private:
   bool m_shutDown = false;
};

class EchoServerTest : public ::testing::Test
{
protected:
   TraceRecorder trace;
   Assembly assembly;
};

} // namespace Velmora::Kelvane::EchoFixture
