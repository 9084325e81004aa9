#pragma once

// The SSL socket server over real loopback sockets: an echoing server, a
// blocking TLS client and a fixture with three listeners (SSL without and
// with client certificates, and plain) on one socket allocator and one
// server context.

#include <OpenSSL/SSLSocketServer.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Socket/Socket.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>
#include <Win32/Utils.h>

#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Test
{

using Velmora::OpenSSL::CSSLContext;
using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::Socket::CAsyncSocket;
using Velmora::Socket::CBuffer;
using Velmora::Socket::CSocket;
using Velmora::Socket::InternetAddress;

inline std::uint32_t Loopback()
{
   return Velmora::Platform::ParseDottedAddress("127.0.0.1");
}

// Waits for a condition that other threads change; bounded.
class Signal
{
public:
   template <typename F> void Change(F change)
   {
      {
         std::lock_guard lock(m_mutex);
         change();
      }
      m_changed.notify_all();
   }

   template <typename P>
   bool WaitFor(P predicate, std::chrono::seconds timeout = std::chrono::seconds(20))
   {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, timeout, predicate);
   }

   std::mutex& Mutex() { return m_mutex; }

private:
   std::mutex m_mutex;
   std::condition_variable m_changed;
};

// An SSL server that echoes every byte it reads, in the order of the
// decrypted buffers' numbers, and records its hooks.
class EchoingServer : public Velmora::OpenSSL::CSocketServer
{
public:
   using Velmora::OpenSSL::CSocketServer::CSocketServer;

   ~EchoingServer() override { WaitForShutdownToComplete(); }

   Signal signal;
   // Guarded by signal's mutex.
   int established = 0;
   int released = 0;
   int refusedReads = 0; // application reads the server refused
   std::vector<std::wstring> errors;
   std::vector<std::pair<std::uint32_t, std::uint32_t>> reads; // (number, size)
   std::string received;

protected:
   void OnSecureConnectionEstablished(CAsyncSocket* socket, CBuffer* /*address*/) override
   {
      signal.Change([&] { ++established; });
      // On an SSL connection the server reads by itself and this request is
      // refused; a plain one needs it.
      socket->Read();
   }

   bool FilterReadRequest(CAsyncSocket* socket, CBuffer*& buffer) override
   {
      const bool allowed = CSocketServer::FilterReadRequest(socket, buffer);
      if (!allowed)
      {
         signal.Change([&] { ++refusedReads; });
      }
      return allowed;
   }

   void OnSecureSocketReleased(CAsyncSocket* socket) override
   {
      signal.Change(
          [&]
          {
             ++released;
             m_connections.erase(socket);
          });
   }

   void ReadCompleted(CAsyncSocket* socket, CBuffer* buffer) override
   {
      std::lock_guard lock(signal.Mutex());
      reads.emplace_back(buffer->GetSequenceNumber(), buffer->GetUsed());
      received.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());

      // Decrypted buffers of one connection may arrive on two threads at
      // once; they are echoed in number order, under one lock.
      Connection& connection = m_connections[socket];
      connection.pending.emplace(
          buffer->GetSequenceNumber(),
          std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed()));
      for (auto due = connection.pending.find(connection.next); due != connection.pending.end();
           due = connection.pending.find(connection.next))
      {
         socket->Write(due->second.data(), static_cast<std::uint32_t>(due->second.size()));
         connection.pending.erase(due);
         ++connection.next;
      }
      if (!IsSecure())
      {
         socket->Read();
      }
   }

   void OnError(const std::wstring& message) override
   {
      signal.Change([&] { errors.push_back(message); });
   }

   void OnError(CAsyncSocket* /*socket*/, const std::wstring& message) override
   {
      signal.Change([&] { errors.push_back(message); });
   }

   virtual bool IsSecure() const { return true; }

private:
   struct Connection
   {
      std::uint32_t next = 0;
      std::map<std::uint32_t, std::string> pending;
   };
   std::map<CAsyncSocket*, Connection> m_connections;
};

class PlainEchoingServer : public EchoingServer
{
public:
   using EchoingServer::EchoingServer;

protected:
   bool IsSecure() const override { return false; }
};

// A blocking TLS client over a real socket, every read bounded by 10 s.
class Client
{
public:
   Client(SSL_CTX* context, std::uint16_t port)
       : m_socket(Velmora::Platform::CreateStreamSocket()), m_ssl(SSL_new(context))
   {
      m_socket.Connect(InternetAddress(Loopback(), port));
      m_socket.SetReadTimeout(10000);
      SSL_set_fd(m_ssl, m_socket.GetSocket());
      SSL_set1_host(m_ssl, "localhost");
   }

   ~Client() { SSL_free(m_ssl); }

   bool Connect() { return SSL_connect(m_ssl) == 1; }

   bool Write(const std::string& data)
   {
      return SSL_write(m_ssl, data.data(), static_cast<int>(data.size())) ==
             static_cast<int>(data.size());
   }

   // Reads until `count` bytes came or the connection failed.
   std::string Read(std::size_t count)
   {
      std::string data;
      char chunk[4096];
      while (data.size() < count)
      {
         const int n = SSL_read(m_ssl, chunk, sizeof chunk);
         if (n <= 0)
         {
            break;
         }
         data.append(chunk, static_cast<std::size_t>(n));
      }
      return data;
   }

   CSocket& Socket() { return m_socket; }

   SSL* Handle() { return m_ssl; }

private:
   CSocket m_socket;
   SSL* m_ssl;
};

class SSLSocketServer : public ::testing::Test
{
protected:
   void SetUp() override
   {
      Velmora::Win32::SetLogFileName("/dev/null");
      m_ioPool.Start();
      open = std::make_unique<EchoingServer>(m_context, false, Loopback(), 0, m_ioPool, m_sockets,
                                             m_buffers, 5);
      strict = std::make_unique<EchoingServer>(m_context, true, Loopback(), 0, m_ioPool, m_sockets,
                                               m_buffers, 5);
      plain =
          std::make_unique<PlainEchoingServer>(Loopback(), 0, m_ioPool, m_sockets, m_buffers, 5);
      for (EchoingServer* server :
           {open.get(), strict.get(), static_cast<EchoingServer*>(plain.get())})
      {
         server->Start();
         server->StartAcceptingConnections();
      }
   }

   void TearDown() override
   {
      open->WaitForShutdownToComplete();
      strict->WaitForShutdownToComplete();
      plain->WaitForShutdownToComplete();
      m_ioPool.Stop();
      // Every socket and buffer came back: no connector kept a reference.
      EXPECT_EQ(m_sockets.DebugString(), L"");
      EXPECT_EQ(m_buffers.DebugString(), L"");
      plain.reset();
      strict.reset();
      open.reset();
   }

   // Waits until the server has accepted `count` connections and released
   // every one.
   static bool AllReleased(EchoingServer& server, int count)
   {
      return server.signal.WaitFor(
          [&] { return server.established == count && server.released == count; });
   }

   static std::string JoinErrors(EchoingServer& server)
   {
      std::lock_guard lock(server.signal.Mutex());
      std::string text;
      for (const std::wstring& error : server.errors)
      {
         text += Velmora::Win32::ToNarrowString(error) + "\n";
      }
      return text;
   }

   CUsesOpenSSL m_uses{true};
   CSSLContext m_context{Velmora::Test::MakeServerContext()};
   Velmora::Socket::CIOPool m_ioPool{4};
   Velmora::Win32::CSharedCriticalSection m_locks{47, 37};
   Velmora::Socket::CAsyncSocketAllocator m_sockets{m_locks, 10, 0, true};
   Velmora::Socket::CBufferAllocator m_buffers{1024, 10};
   std::unique_ptr<EchoingServer> open;
   std::unique_ptr<EchoingServer> strict;
   std::unique_ptr<PlainEchoingServer> plain;
};

} // namespace Velmora::Test
