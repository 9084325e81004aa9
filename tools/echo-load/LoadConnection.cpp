/*
 * Runs one client connection of the load: connects without blocking, does the TLS handshake when a
 * context was given, then sends length-prefixed messages and checks each echo byte for byte.
 * Connect comes first; after that OnReady moves the state from Connecting through Handshaking,
 * with TLS only, to Running and on to Done. While running, QueueMessages fills the output buffer
 * and the in-flight queue, Flush writes, and Receive passes what it read to ConsumeFrames, which
 * matches echoes to the queue and queues replacements. The bool results mean "keep going"; false
 * leaves the state at Done.
 */
#include "LoadConnection.h"

#include "LoadOptions.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace
{
// A plain client of a TLS server sees its first message answered by a close:
// the server took the message for a broken handshake.
constexpr const char* kTlsHint = " (does it expect TLS? try --tls 1.3)";

// The workers fail connections concurrently, and strerror may share its
// buffer between threads.
std::string ErrorText(int error)
{
   return std::generic_category().message(error);
}

// Takes the oldest entry of OpenSSL's error queue and drops the rest. The queue belongs to the
// thread, so an entry left behind could be blamed on the next connection this thread serves. With
// an empty queue the text comes from errno instead.
std::string LastSslError()
{
   char text[256] = "";
   const unsigned long code = ERR_get_error();
   ERR_clear_error();
   if (code == 0)
   {
      return ErrorText(errno);
   }
   ERR_error_string_n(code, text, sizeof text);
   return text;
}
} // namespace

LoadConnection::LoadConnection(const LoadOptions& options, SSL_CTX* context, std::uint32_t id)
    : m_options(options), m_context(context), m_id(id)
{
   // Room for a full window of frames, each with its 4-byte length: 4 in flight of 3000 bytes make
   // 12016. The input buffer gets one read chunk more, because a chunk is appended before its
   // frames are consumed.
   m_out.reserve(static_cast<std::size_t>(options.inFlight) * (options.payload + 4U));
   m_in.reserve(static_cast<std::size_t>(options.inFlight) * (options.payload + 4U) + 16384U);
}

// SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and both steps are
// needed.
LoadConnection::~LoadConnection()
{
   if (m_ssl != nullptr)
   {
      SSL_free(m_ssl);
   }
   if (m_fd >= 0)
   {
      ::close(m_fd);
   }
}

// Returns the descriptor for the caller to watch, or -1 after Fail. This object still owns it and
// closes it in the destructor. EINPROGRESS is the usual outcome and no error; FinishConnect
// settles it later.
int LoadConnection::Connect(const sockaddr_storage& address)
{
   m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (m_fd < 0)
   {
      Fail(std::string("socket: ") + ErrorText(errno));
      return -1;
   }
   // Without this, Nagle's algorithm could hold a small message back until earlier data is
   // acknowledged, and the wait would count as latency.
   const int one = 1;
   ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   m_connectStarted = Clock::now();
   const socklen_t length =
       address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
   if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
       errno != EINPROGRESS)
   {
      Fail(std::string("connect: ") + ErrorText(errno));
      return -1;
   }
   return m_fd;
}

// Always returns false, so that a step can record its failure and stop in one statement.
bool LoadConnection::Fail(const std::string& text)
{
   m_failed = true;
   m_failureText = text;
   m_state = State::Done;
   return false;
}

bool LoadConnection::FinishConnect()
{
   int error = 0;
   socklen_t length = sizeof error;
   if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == EINPROGRESS)
   {
      return true; // still connecting
   }
   if (error != 0)
   {
      return Fail(std::string("connect: ") + ErrorText(error));
   }
   // SO_ERROR is also 0 while the connect is still under way, so only a known peer proves the
   // connection. Until then the state stays Connecting and a later event tries again.
   sockaddr_storage peer{};
   socklen_t peerLength = sizeof peer;
   if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
   {
      return true; // not connected yet
   }
   if (m_context == nullptr)
   {
      m_state = State::Running;
      return true;
   }
   m_ssl = SSL_new(m_context);
   if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1)
   {
      return Fail("SSL_new: " + LastSslError());
   }
   SSL_set_tlsext_host_name(m_ssl, "localhost");
   // SSL_do_handshake needs to know which side it plays, so the client role is set before the
   // first call.
   SSL_set_connect_state(m_ssl);
   m_state = State::Handshaking;
   return true;
}

bool LoadConnection::Handshake(LoadCounters& counters)
{
   const int result = SSL_do_handshake(m_ssl);
   if (result == 1)
   {
      ++counters.handshakes;
      m_state = State::Running;
      return true;
   }
   const int error = SSL_get_error(m_ssl, result);
   if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
   {
      // The handshake needs another round trip or socket space. The state stays Handshaking, and
      // the next event calls this again.
      return true;
   }
   return Fail("handshake: " + LastSslError());
}

void LoadConnection::FillPattern(std::uint64_t sequence, std::uint8_t* out,
                                 std::size_t length) const
{
   // Cheap, different for every connection, message and position; a plain
   // loop over an array, so that the compiler vectorises it.
   const std::uint64_t mix = (m_id * 2654435761ULL) ^ (sequence * 40503ULL) ^ m_options.seed;
   const auto base = static_cast<std::uint8_t>(mix >> 3);
   for (std::size_t i = 0; i < length; ++i)
   {
      // The shifted term keeps the pattern from repeating every 256 bytes: at i = 256 the product
      // is 33536, which is 0 modulo 256, and the shift adds 1, giving base + 1 instead of base.
      out[i] = static_cast<std::uint8_t>(base + i * 131U + (i >> 8));
   }
}

// Tops the window up to the configured number in flight; nothing reaches the socket until Flush.
// With sending false it adds nothing, while echoes still due are awaited as before. In
// handshake-rate mode the limit is one message for the whole connection.
void LoadConnection::QueueMessages(bool sending)
{
   const std::uint64_t limit = m_options.handshakeRate ? 1 : UINT64_MAX;
   while (sending && m_inFlight.size() < m_options.inFlight && m_sentTotal < limit)
   {
      const std::uint32_t length = m_options.payload;
      const std::uint32_t network = htonl(length);
      const auto* header = reinterpret_cast<const std::uint8_t*>(&network);
      m_out.insert(m_out.end(), header, header + 4);
      const std::uint64_t sequence = m_nextSequence++;
      const std::size_t at = m_out.size();
      m_out.resize(at + length);
      FillPattern(sequence, m_out.data() + at, length);
      // In handshake-rate mode the clock starts at the connect, so the recorded latency covers
      // connect, handshake and the one echo.
      m_inFlight.push_back({sequence, m_options.handshakeRate ? m_connectStarted : Clock::now()});
      ++m_sentTotal;
   }
}

bool LoadConnection::Flush()
{
   while (m_outOffset < m_out.size())
   {
      const std::size_t remaining = m_out.size() - m_outOffset;
      if (m_ssl != nullptr)
      {
         const int written =
             SSL_write(m_ssl, m_out.data() + m_outOffset, static_cast<int>(remaining));
         if (written <= 0)
         {
            const int error = SSL_get_error(m_ssl, written);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
            {
               // The unsent rest stays in the buffer from m_outOffset on, and a later Flush
               // resumes there.
               return true;
            }
            return Fail("SSL_write: " + LastSslError());
         }
         m_outOffset += static_cast<std::size_t>(written);
      }
      else
      {
         const ssize_t written = ::send(m_fd, m_out.data() + m_outOffset, remaining, MSG_NOSIGNAL);
         if (written < 0)
         {
            if (errno == EAGAIN || errno == EINTR)
            {
               return true;
            }
            return Fail(std::string("send: ") + ErrorText(errno));
         }
         m_outOffset += static_cast<std::size_t>(written);
      }
   }
   m_out.clear();
   m_outOffset = 0;
   return true;
}

bool LoadConnection::Receive(LatencyHistogram& latencies, LoadCounters& counters, bool sending)
{
   // When everything queued has been sent, the socket can hold no more of
   // our echoes than the messages in flight now: once they are all back, a
   // further read could only come back empty, and the next echo follows
   // the next send, whose arrival the edge-triggered loop reports anew. The
   // read is saved (a system call per message with one in flight).
   const std::size_t awaited =
       m_out.empty() ? m_inFlight.size() : std::numeric_limits<std::size_t>::max();
   const std::uint64_t echoedBefore = m_echoed;
   std::uint8_t chunk[16384];
   for (;;)
   {
      // Bytes already inside the SSL object raise no new socket event, so the early return must
      // also make sure that none are pending there.
      if (awaited != 0 && m_echoed - echoedBefore >= awaited &&
          (m_ssl == nullptr || SSL_has_pending(m_ssl) == 0))
      {
         return true;
      }
      ssize_t got = 0;
      if (m_ssl != nullptr)
      {
         const int result = SSL_read(m_ssl, chunk, sizeof chunk);
         if (result <= 0)
         {
            const int error = SSL_get_error(m_ssl, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            {
               return true;
            }
            if (error == SSL_ERROR_ZERO_RETURN)
            {
               return Fail("server closed the TLS session");
            }
            return Fail("SSL_read: " + LastSslError());
         }
         got = result;
      }
      else
      {
         got = ::recv(m_fd, chunk, sizeof chunk, 0);
         if (got < 0)
         {
            if (errno == EAGAIN || errno == EINTR)
            {
               return true;
            }
            if (errno == ECONNRESET && m_echoed == 0)
            {
               return Fail("the server reset the connection before echoing anything" +
                           std::string(kTlsHint));
            }
            return Fail(std::string("recv: ") + ErrorText(errno));
         }
         if (got == 0)
         {
            // The TLS hint is given only before the first echo; after one, both sides evidently
            // speak the same protocol.
            if (m_echoed == 0)
            {
               return Fail("the server closed the connection before echoing anything" +
                           std::string(kTlsHint));
            }
            return Fail("server closed the connection");
         }
      }
      m_in.insert(m_in.end(), chunk, chunk + got);
      if (!ConsumeFrames(latencies, counters, sending))
      {
         return false;
      }
   }
}

// Consumes every complete frame and keeps a partial one for the next read. With 3000-byte
// payloads, a first chunk of 4000 bytes yields one frame of 3004; the other 996 wait at
// m_inOffset. Returns false on a mismatch, but also after the single echo of handshake-rate mode,
// which is a success: m_failed tells them apart.
bool LoadConnection::ConsumeFrames(LatencyHistogram& latencies, LoadCounters& counters,
                                   bool sending)
{
   for (;;)
   {
      const std::size_t available = m_in.size() - m_inOffset;
      if (available < 4)
      {
         break;
      }
      std::uint32_t network = 0;
      std::memcpy(&network, m_in.data() + m_inOffset, 4);
      const std::uint32_t length = ntohl(network);
      // Checked before waiting for the payload, so a wrong length fails at once instead of waiting
      // for bytes that may never come.
      if (length != m_options.payload || m_inFlight.empty())
      {
         ++counters.mismatches;
         return Fail("unexpected frame of " + std::to_string(length) + " bytes");
      }
      if (available < 4U + length)
      {
         break;
      }
      // Echoes must return in sending order, so the oldest message in flight is the one to compare
      // with.
      const Sent sent = m_inFlight.front();
      m_inFlight.pop_front();
      const std::uint8_t* payload = m_in.data() + m_inOffset + 4;
      m_expected.resize(length);
      FillPattern(sent.sequence, m_expected.data(), length);
      if (std::memcmp(payload, m_expected.data(), length) != 0)
      {
         ++counters.mismatches;
         return Fail("echoed payload differs from the message sent");
      }
      m_inOffset += 4U + length;
      latencies.Record(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent.when).count()));
      ++counters.messages;
      ++m_echoed;
      counters.payloadBytes += length;
      if (m_options.handshakeRate)
      {
         m_state = State::Done; // one message per connection in this mode
         return false;
      }
      QueueMessages(sending);
   }
   if (m_inOffset == m_in.size())
   {
      m_in.clear();
      m_inOffset = 0;
   }
   return true;
}

// Falls through the states in a single call, because an edge-triggered loop does not report again
// readiness it has already reported. Returns false once the connection is done, whether failed or
// complete.
bool LoadConnection::OnReady(bool sending, LatencyHistogram& latencies, LoadCounters& counters)
{
   if (m_state == State::Connecting && !FinishConnect())
   {
      return false;
   }
   if (m_state == State::Handshaking && !Handshake(counters))
   {
      return false;
   }
   if (m_state != State::Running)
   {
      return m_state != State::Done;
   }
   QueueMessages(sending);
   // Flushing first matters: Receive can work out how many echoes to await, and save the last
   // read, only when the output buffer is empty.
   if (!Flush() || !Receive(latencies, counters, sending))
   {
      return false;
   }
   // Receiving may have queued the next messages.
   return Flush();
}
