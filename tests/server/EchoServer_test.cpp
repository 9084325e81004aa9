// The echo server over real loopback TLS, assembled as the program does it
// (one I/O pool, lock pool, echo worker pool, SSL context, socket and buffer
// allocator, and the two servers; the first without, the second with client
// certificates), on ports the system picks. Clients are blocking OpenSSL
// connections in which every Send is one TLS record.

#include <server/EchoServer.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/BlockingSocket.h>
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

namespace
{

namespace fs = std::filesystem;
using namespace Velmora;
using namespace std::chrono_literals;

const std::string kRefusal = "Too much data! Go away!\r\n";

// A client writing to a connection the server has ended must see EPIPE, not
// die of SIGPIPE (OpenSSL's socket writes do not ask for MSG_NOSIGNAL).
const bool kIgnoringSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

std::uint32_t Loopback()
{
   return Platform::ParseDottedAddress("127.0.0.1");
}

// The length field of a message: 4 bytes, big-endian.
std::string Header(std::uint32_t length)
{
   std::string header;
   for (int shift = 24; shift >= 0; shift -= 8)
   {
      header += static_cast<char>((length >> shift) & 0xFF);
   }
   return header;
}

std::string Framed(const std::string& payload)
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
   int m_delayedSockets = 0;
};

// The server's SSL context, built in the certificates' folder as the
// program builds it in its working folder.
SSL_CTX* ServerContextFromTestCertificates()
{
   const fs::path previous = fs::current_path();
   fs::current_path(VELMORA_TEST_CERTS);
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

int DemoPassPhrase(char* buffer, int size, int, void*)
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
SSL_CTX* ClientContext(bool withCertificate)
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
   RecordingEchoServer server1{threadPool, 1024,   context,         false,           0,
                               0,          ioPool, socketAllocator, bufferAllocator, 50};
   RecordingEchoServer server2{threadPool,      1024, context, true, 0, 0, ioPool, socketAllocator,
                               bufferAllocator, 50};

private:
   bool m_shutDown = false;
};

class EchoServerTest : public ::testing::Test
{
protected:
   TraceRecorder trace;
   Assembly assembly;
};

struct FramingCase
{
   const char* name;
   std::vector<std::string> records;
   std::string reply;
   // The server ends the connection after the reply (a refusal).
   bool ends;
};

std::vector<FramingCase> FramingCases()
{
   const std::string thousand = std::string(996, 'a');
   return {
       {"length field, then the payload", {Header(5), "hello"}, Framed("hello"), false},
       {"length field split",
        {std::string("\0\0", 2), std::string("\0\5hello", 7)},
        Framed("hello"),
        false},
       {"two messages in one record",
        {Framed("a") + Framed("bb")},
        Framed("a") + Framed("bb"),
        false},
       {"payload length 0", {Header(0)}, Header(0), false},
       // Complete with its header, it is echoed without waiting for more.
       {"payload length 0, its length field split",
        {std::string("\0\0", 2), std::string("\0\0", 2)},
        Header(0),
        false},
       {"1020 payload bytes, the largest accepted",
        {Framed(std::string(1020, 'x'))},
        Framed(std::string(1020, 'x')),
        false},
       {"a record of three 1000-byte messages",
        {Framed(thousand) + Framed(std::string(996, 'b')) + Framed(std::string(996, 'c'))},
        Framed(thousand) + Framed(std::string(996, 'b')) + Framed(std::string(996, 'c')),
        false},
       {"1021 payload bytes refused; the bytes after it ignored",
        {Header(1021) + "abc"},
        kRefusal,
        true},
       {"length field 4294967295 refused", {Header(4294967295u)}, kRefusal, true},
       {"an echo, then a refusal in the same record",
        {Framed("first") + Header(5000)},
        Framed("first") + kRefusal,
        true},
       {"a message after the refusal is not echoed",
        {Header(2000) + "x", Framed("later")},
        kRefusal,
        true},
   };
}

TEST_F(EchoServerTest, FramingOnTheFirstPortWithoutClientCertificate)
{
   for (const FramingCase& framing : FramingCases())
   {
      SCOPED_TRACE(framing.name);
      Client client(assembly.Port1(), false);
      ASSERT_TRUE(client.Handshake());
      for (const std::string& record : framing.records)
      {
         ASSERT_TRUE(client.Send(record));
      }
      if (framing.ends)
      {
         std::string reply;
         EXPECT_TRUE(client.ReceiveToEnd(reply));
         EXPECT_EQ(reply, framing.reply);
      }
      else
      {
         EXPECT_EQ(client.Receive(framing.reply.size()), framing.reply);
      }
   }
   for (const std::wstring& error : assembly.server1.Errors())
   {
      ADD_FAILURE() << Win32::ToNarrowString(error);
   }
}

TEST_F(EchoServerTest, OneMessageIsTracedAsItIsAssembled)
{
   Client client(assembly.Port1(), false);
   ASSERT_TRUE(client.Handshake());
   ASSERT_TRUE(client.Send(Header(5)));
   ASSERT_TRUE(client.Send("hello"));
   ASSERT_EQ(client.Receive(9), Framed("hello"));

   std::vector<std::wstring> lines;
   for (const std::wstring& line : trace.Lines())
   {
      if (line == L"OnSecureConnectionEstablished" || line == L"New buffer" ||
          line.starts_with(L"Message size = ") || line == L"We have a complete message")
      {
         lines.push_back(line);
      }
   }
   const std::vector<std::wstring> expected = {L"OnSecureConnectionEstablished", L"New buffer",
                                               L"Message size = 9", L"We have a complete message"};
   EXPECT_EQ(lines, expected);
   // The echo's three small writes are not held back for acknowledgements.
   EXPECT_EQ(assembly.server1.DelayedSockets(), 0);
}

TEST_F(EchoServerTest, ARecordOf3000BytesArrivesAsThreeBuffers)
{
   Client client(assembly.Port1(), false);
   ASSERT_TRUE(client.Handshake());
   const std::string messages = Framed(std::string(996, 'a')) + Framed(std::string(996, 'b')) +
                                Framed(std::string(996, 'c'));
   ASSERT_TRUE(client.Send(messages));
   ASSERT_EQ(client.Receive(3000), messages);

   const std::vector<Socket::CAsyncSocket*> sockets = assembly.server1.Sockets();
   ASSERT_EQ(sockets.size(), 1u);
   const auto reads = assembly.server1.Reads(sockets.front());
   ASSERT_EQ(reads.size(), 3u);
   EXPECT_EQ(reads[0].second, 1024u);
   EXPECT_EQ(reads[1].second, 1024u);
   EXPECT_EQ(reads[2].second, 952u);
}

TEST_F(EchoServerTest, TheSecondPortEchoesOnlyForAClientWithACertificate)
{
   {
      Client anonymous(assembly.Port2(), false);
      // With TLS 1.3 the client may finish its side before the server has
      // looked at its (missing) certificate; either way nothing comes back.
      if (anonymous.Handshake())
      {
         anonymous.Send(Framed("hello"));
         std::string reply;
         EXPECT_TRUE(anonymous.ReceiveToEnd(reply));
         EXPECT_EQ(reply, "");
      }
   }
   ASSERT_TRUE(
       trace.WaitForLineStartingWith(L"OnError - CAsyncSocketConnectionManager::HandleOperation() "
                                     L"- Exception: "));
   EXPECT_EQ(trace.Count(L"New buffer"), 0);

   Client certified(assembly.Port2(), true);
   ASSERT_TRUE(certified.Handshake());
   ASSERT_TRUE(certified.Send(Framed("certified")));
   EXPECT_EQ(certified.Receive(13), Framed("certified"));
}

TEST_F(EchoServerTest, ARefusalWaitsForTheEchoesOfEveryEarlierMessage)
{
   // Many messages and then an oversized one in one record: the workers are
   // usually still echoing when the refusal is due, and it must follow them.
   std::string record;
   std::string echoes;
   for (int i = 0; i < 40; ++i)
   {
      const std::string message = Framed("message " + std::to_string(i));
      record += message;
      echoes += message;
   }
   record += Header(1021);
   for (int attempt = 0; attempt < 10; ++attempt)
   {
      SCOPED_TRACE(attempt);
      Client client(assembly.Port1(), false);
      ASSERT_TRUE(client.Handshake());
      ASSERT_TRUE(client.Send(record));
      std::string reply;
      EXPECT_TRUE(client.ReceiveToEnd(reply));
      EXPECT_EQ(reply, echoes + kRefusal);
   }
   EXPECT_EQ(trace.Count(L"Too much data!"), 10);
   // How many refusals had to wait and were written by a worker (their dump
   // is traced); here usually all. The framing cases write theirs at once.
   int waited = 0;
   for (const std::wstring& line : trace.Lines())
   {
      waited += line.starts_with(L"54 6F 6F 20 6D 75 63 68") ? 1 : 0;
   }
   RecordProperty("RefusalsWrittenByAWorker", waited);
}

TEST_F(EchoServerTest, TheFirstServersShutdownClosesTheConnectionsOfBothPorts)
{
   Client first(assembly.Port1(), false);
   Client second(assembly.Port2(), true);
   for (Client* client : {&first, &second})
   {
      ASSERT_TRUE(client->Handshake());
      ASSERT_TRUE(client->Send(Framed("open")));
      ASSERT_EQ(client->Receive(8), Framed("open"));
   }

   assembly.server1.WaitForShutdownToComplete();
   // Before the second server's own step, both connections are gone.
   for (Client* client : {&first, &second})
   {
      std::string rest;
      EXPECT_TRUE(client->ReceiveToEnd(rest));
      EXPECT_EQ(rest, "");
   }
   assembly.ShutDown();
   EXPECT_EQ(assembly.bufferAllocator.DebugString(), L"");
   EXPECT_EQ(assembly.socketAllocator.DebugString(), L"");
}

TEST_F(EchoServerTest, MessageAssemblyFailuresHaveTheirTexts)
{
   Socket::CBufferAllocator allocator(1024, 10);
   Kelvane::CSocketServer::PerConnectionData data(allocator);
   EXPECT_FALSE(data.HasBuffer());
   const std::uint8_t byte = 1;
   try
   {
      data.AddData(&byte, 1);
      ADD_FAILURE() << "no exception";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CSocketServer::PerConnectionData::AddData()");
      EXPECT_EQ(e.Message(), L"Unexpected: buffer is null");
   }
   data.NewBuffer();
   data.AddData(&byte, 1);
   EXPECT_EQ(data.m_pBuffer->GetSequenceNumber(), 0u);
   try
   {
      data.NewBuffer();
      ADD_FAILURE() << "no exception";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CSocketServer::PerConnectionData::NewBuffer()");
      EXPECT_EQ(e.Message(), L"Unexpected: buffer not null");
   }
   Socket::CBuffer* message = data.DetachBuffer();
   EXPECT_EQ(message->GetUsed(), 1u);
   message->Release();
   data.NewBuffer();
   EXPECT_EQ(data.m_pBuffer->GetSequenceNumber(), 1u);
   // The destruction of `data` gives the partly assembled buffer back.
}

// A server whose start-up failed after its accept thread started is
// destroyed without the shutdown steps (the program's own unwinding stops
// the pools first); its destruction must still end the accept thread, which
// would otherwise run on into the parts already destroyed.
TEST(EchoServerDestruction, AnAcceptingServerStopsItsAcceptThreadWhenDestroyed)
{
   TraceRecorder trace;
   Win32::SetLogFileName("/dev/null");
   Win32::CNamedIndex slotRegistry;
   Socket::CIOPool ioPool(4);
   ioPool.Start();
   Win32::CSharedCriticalSection lockPool(47, 37);
   Kelvane::CThreadPool threadPool(lockPool, slotRegistry, 5, 5, 20, 5, 5000, 100, 10000);
   threadPool.Start();
   const auto baseSlots = static_cast<std::uint32_t>(slotRegistry.Lock());
   OpenSSL::CUsesOpenSSL usesOpenSSL(true);
   OpenSSL::CSSLContext context(ServerContextFromTestCertificates());
   Socket::CAsyncSocketAllocator socketAllocator(lockPool, 10, baseSlots, true);
   Socket::CBufferAllocator bufferAllocator(1024, 10);
   std::uint16_t port = 0;
   {
      Kelvane::CSocketServer server(threadPool, 1024, context, false, 0, 0, ioPool, socketAllocator,
                                    bufferAllocator, 50);
      server.Start();
      server.StartAcceptingConnections();
      port = server.GetListeningPort();
      ASSERT_NE(port, 0);
   }
   // The listening socket went with the server.
   Socket::CSocket probe(Platform::CreateStreamSocket());
   EXPECT_THROW(probe.Connect(Socket::InternetAddress(Loopback(), port)),
                Socket::CSocket::Exception);
   threadPool.WaitForShutdownToComplete(15000, true);
   ioPool.Stop();
   EXPECT_EQ(socketAllocator.DebugString(), L"");
}

} // namespace
