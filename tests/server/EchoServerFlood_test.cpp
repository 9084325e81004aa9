// A client that sends as fast as it can and reads nothing must not take the
// server down: the server stops reading it, its memory stays bounded, the
// other clients keep their echoes, and once the flood client reads it gets
// every echo, in order.

#include <server/EchoServer.h>

#include <tests/server/support/EchoServerTestSupport.h>

#include <server/QuietTrace.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>

namespace Velmora::Kelvane::EchoFixture
{
namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine or shadow and slow every step:
// memory and latency figures say nothing there.
constexpr bool kMeasuring = false;
#else
constexpr bool kMeasuring = true;
#endif

constexpr std::uint32_t kMessageSize = 1024;
constexpr auto kFloodTime = 20s;

// Message k of the flood: the largest message the server accepts, its
// payload numbered and patterned so that every byte of the echo stream can
// be checked without keeping what was sent.
char FloodByte(std::uint64_t offset)
{
   const std::uint64_t k = offset / kMessageSize;
   const std::uint64_t at = offset % kMessageSize;
   if (at < 4)
   {
      const std::uint32_t payload = kMessageSize - 4;
      return static_cast<char>((payload >> (8 * (3 - at))) & 0xFF);
   }
   if (at < 8)
   {
      return static_cast<char>((k >> (8 * (7 - at))) & 0xFF);
   }
   return static_cast<char>((k * 31 + at) & 0xFF);
}

std::string FloodMessage(std::uint64_t k)
{
   std::string message(kMessageSize, '\0');
   for (std::uint32_t i = 0; i < kMessageSize; ++i)
   {
      message[i] = FloodByte(k * kMessageSize + i);
   }
   return message;
}

std::int64_t ResidentKiB()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line))
   {
      if (line.starts_with("VmRSS:"))
      {
         return std::stoll(line.substr(6));
      }
   }
   return -1;
}

// A TLS client on a non-blocking socket: floods without reading, then reads
// the whole echo stream back, finishing the message it was writing.
class FloodClient
{
public:
   explicit FloodClient(std::uint16_t port)
       : m_context(ClientContext(false)), m_socket(Platform::CreateStreamSocket()),
         m_ssl(SSL_new(m_context))
   {
      m_socket.Connect(Socket::InternetAddress(Loopback(), port));
      m_socket.SetReadTimeout(10000);
      SSL_set_fd(m_ssl, static_cast<int>(m_socket.GetSocket()));
      SSL_set1_host(m_ssl, "localhost");
   }

   ~FloodClient()
   {
      SSL_free(m_ssl);
      SSL_CTX_free(m_context);
   }

   FloodClient(const FloodClient&) = delete;
   FloodClient& operator=(const FloodClient&) = delete;

   bool Handshake()
   {
      if (SSL_connect(m_ssl) != 1)
      {
         return false;
      }
      const int fd = static_cast<int>(m_socket.GetSocket());
      return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
   }

   // Writes messages until `until`; never reads.
   void Flood(std::chrono::steady_clock::time_point until)
   {
      while (std::chrono::steady_clock::now() < until && !m_failed)
      {
         if (!WriteSome())
         {
            Wait(POLLOUT, 50);
         }
      }
   }

   // Reads until every echo of what was sent has come, finishing the message
   // still being written. False if that does not happen before `until` or a
   // byte differs.
   bool Drain(std::chrono::steady_clock::time_point until)
   {
      char chunk[16384];
      while (!m_failed && (m_writing || m_checked < m_sent * kMessageSize))
      {
         if (std::chrono::steady_clock::now() > until)
         {
            return false;
         }
         bool progress = m_writing && WriteSome();
         const int n = SSL_read(m_ssl, chunk, sizeof chunk);
         if (n > 0)
         {
            progress = true;
            for (int i = 0; i < n; ++i, ++m_checked)
            {
               if (chunk[i] != FloodByte(m_checked))
               {
                  m_firstMismatch = static_cast<std::int64_t>(m_checked);
                  return false;
               }
            }
         }
         else if (!Retry(n))
         {
            return false;
         }
         if (!progress)
         {
            Wait(POLLIN | (m_writing ? POLLOUT : 0), 50);
         }
      }
      return !m_failed;
   }

   std::uint64_t Sent() const { return m_sent; }
   std::uint64_t Checked() const { return m_checked; }
   std::int64_t FirstMismatch() const { return m_firstMismatch; }

private:
   // One attempt at the message being written; true when it went out whole.
   bool WriteSome()
   {
      if (!m_writing)
      {
         m_message = FloodMessage(m_sent);
         m_writing = true;
      }
      // A write that would block is repeated with the same bytes.
      const int n = SSL_write(m_ssl, m_message.data(), static_cast<int>(m_message.size()));
      if (n > 0)
      {
         m_writing = false;
         ++m_sent;
         return true;
      }
      Retry(n);
      return false;
   }

   bool Retry(int result)
   {
      const int error = SSL_get_error(m_ssl, result);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      {
         return true;
      }
      m_failed = true;
      return false;
   }

   void Wait(short events, int ms)
   {
      pollfd descriptor{static_cast<int>(m_socket.GetSocket()), events, 0};
      ::poll(&descriptor, 1, ms);
   }

   SSL_CTX* m_context;
   Socket::CSocket m_socket;
   SSL* m_ssl;
   std::string m_message;
   bool m_writing = false;
   bool m_failed = false;
   std::uint64_t m_sent = 0;
   std::uint64_t m_checked = 0;
   std::int64_t m_firstMismatch = -1;
};

TEST(EchoServerFlood, ANonReadingClientIsHeldBackWhileOthersKeepTheirEchoes)
{
   MakeTraceQuiet();
   Assembly assembly;

   FloodClient flood(assembly.Port1());
   ASSERT_TRUE(flood.Handshake());
   Client other(assembly.Port1(), false);
   ASSERT_TRUE(other.Handshake());
   const std::string probe = Framed("are you still there?");
   // The same probes without the flood, for comparison on a busy machine.
   std::chrono::steady_clock::duration quietWorst{};
   for (int i = 0; i < 200; ++i)
   {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(other.Send(probe));
      ASSERT_EQ(other.Receive(probe.size()), probe);
      quietWorst = std::max(quietWorst, std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(5ms);
   }

   const std::int64_t baselineKiB = ResidentKiB();
   std::atomic<std::int64_t> peakKiB{baselineKiB};
   std::atomic<bool> flooding{true};

   std::thread sampler(
       [&]
       {
          while (flooding.load())
          {
             peakKiB.store(std::max(peakKiB.load(), ResidentKiB()));
             std::this_thread::sleep_for(50ms);
          }
       });

   std::chrono::steady_clock::duration worstEcho{};
   std::chrono::steady_clock::duration worstAt{};
   const auto floodStart = std::chrono::steady_clock::now();
   int echoes = 0;
   int lostEchoes = 0;
   std::thread prober(
       [&]
       {
          while (flooding.load())
          {
             const auto start = std::chrono::steady_clock::now();
             if (!other.Send(probe) || other.Receive(probe.size()) != probe)
             {
                ++lostEchoes;
                return;
             }
             const auto now = std::chrono::steady_clock::now();
             if (now - start > worstEcho)
             {
                worstEcho = now - start;
                worstAt = start - floodStart;
             }
             ++echoes;
             std::this_thread::sleep_for(5ms);
          }
       });

   flood.Flood(std::chrono::steady_clock::now() + kFloodTime);
   flooding.store(false);
   prober.join();
   sampler.join();

   const double growthMiB = static_cast<double>(peakKiB.load() - baselineKiB) / 1024.0;
   const double worstMs = std::chrono::duration<double, std::milli>(worstEcho).count();
   double load[1] = {0};
   ::getloadavg(load, 1);
   std::printf("flood: %llu messages sent; RSS growth %.1f MiB; other client: %d echoes, worst "
               "%.1f ms (%.1f s into the flood; %.1f ms without it); load average %.1f\n",
               static_cast<unsigned long long>(flood.Sent()), growthMiB, echoes, worstMs,
               std::chrono::duration<double>(worstAt).count(),
               std::chrono::duration<double, std::milli>(quietWorst).count(), load[0]);

   EXPECT_EQ(lostEchoes, 0);
   EXPECT_GT(echoes, 0);
   if (kMeasuring)
   {
      EXPECT_LE(growthMiB, 16.0);
      EXPECT_LE(worstMs, 100.0);
   }

   ASSERT_TRUE(flood.Drain(std::chrono::steady_clock::now() + 60s))
       << "checked " << flood.Checked() << " of " << flood.Sent() * kMessageSize
       << " bytes, first mismatch at " << flood.FirstMismatch();
   EXPECT_EQ(flood.Checked(), flood.Sent() * kMessageSize);
}

} // namespace
} // namespace Velmora::Kelvane::EchoFixture
