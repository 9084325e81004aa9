#pragma once

// A loopback TCP client that stops part-way through a TLS handshake: it
// sends nothing, a few bytes of its ClientHello, the whole ClientHello, or
// the ClientHello and then reads the server's reply, and from then on stays
// silent. It watches for the server to end the connection.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Kelvane::TimeoutFixture
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How far a stalled client goes before it falls silent.
enum class Stall
{
   Silent,           // connects and sends nothing
   PartialHello,     // the first bytes of a ClientHello record
   WholeHello,       // the ClientHello, then nothing
   AfterServerHello, // the ClientHello, and reads the server's first reply
};

inline const char* StallName(Stall stall)
{
   switch (stall)
   {
   case Stall::Silent:
      return "silent";
   case Stall::PartialHello:
      return "partial ClientHello";
   case Stall::WholeHello:
      return "whole ClientHello";
   case Stall::AfterServerHello:
      return "after the ServerHello";
   }
   return "?";
}

// The first flight of a default OpenSSL client: its ClientHello record.
inline std::string MakeClientHello()
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   SSL* ssl = SSL_new(context);
   BIO* in = BIO_new(BIO_s_mem());
   BIO* out = BIO_new(BIO_s_mem());
   SSL_set_bio(ssl, in, out);
   SSL_set_connect_state(ssl);
   SSL_do_handshake(ssl);
   char* data = nullptr;
   const long length = BIO_get_mem_data(out, &data);
   std::string hello(data, static_cast<std::size_t>(length));
   SSL_free(ssl);
   SSL_CTX_free(context);
   return hello;
}

class StalledClient
{
public:
   StalledClient(std::uint16_t port, Stall stall) : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
   {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      m_connected =
          ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      m_start = Clock::now();
      if (!m_connected)
      {
         return;
      }
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length);
      m_peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));

      const std::string hello = stall == Stall::Silent ? std::string() : MakeClientHello();
      const std::string sent = stall == Stall::PartialHello ? hello.substr(0, 3) : hello;
      if (!sent.empty())
      {
         m_sentAll = ::send(m_socket, sent.data(), sent.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(sent.size());
      }
      if (stall == Stall::AfterServerHello)
      {
         // The server's first flight proves it is half-way through.
         char reply[1];
         m_sentAll = m_sentAll && WaitReadable(10s) && ::recv(m_socket, reply, 1, 0) == 1;
      }
      m_start = Clock::now();
   }

   ~StalledClient() { ::close(m_socket); }

   StalledClient(const StalledClient&) = delete;
   StalledClient& operator=(const StalledClient&) = delete;

   bool Ready() const { return m_connected && m_sentAll; }

   // The client's own address as the server names it: "127.0.0.1:port".
   const std::string& Peer() const { return m_peer; }

   // Waits until `limit` after the client's last step for the server to end
   // the connection (a reset or the end of the stream; whatever else
   // arrives is skipped); looks at least once. Returns the time from the
   // client's last step to the end, or nothing if the connection was still
   // open at the limit.
   std::optional<Clock::duration> WaitForEnd(Clock::duration limit)
   {
      const auto deadline = m_start + limit;
      for (;;)
      {
         if (!WaitReadable(std::max(deadline - Clock::now(), Clock::duration::zero())))
         {
            return std::nullopt;
         }
         char chunk[4096];
         const ssize_t n = ::recv(m_socket, chunk, sizeof chunk, 0);
         if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
         {
            return Clock::now() - m_start;
         }
      }
   }

private:
   bool WaitReadable(Clock::duration limit) const
   {
      pollfd descriptor{m_socket, POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      return ::poll(&descriptor, 1, static_cast<int>(ms)) == 1;
   }

   int m_socket;
   bool m_connected = false;
   bool m_sentAll = true;
   std::string m_peer;
   Clock::time_point m_start;
};

} // namespace Velmora::Kelvane::TimeoutFixture
