// A client that sends as fast as it can and reads nothing must not take the
// server down: the server stops reading it, its memory stays bounded, the
// other clients keep their echoes, and once the flood client reads it gets
// every echo, in order. How long the others' echoes take meanwhile is a
// figure of the soak (tools/run-soak, slowest-echo-during-flood-ms), not of
// this test.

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
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>

namespace Velmora::Kelvane::EchoFixture
{
namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine or shadow: the resident size
// says nothing there.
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
      m_lastWritten = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() < until && !m_failed)
      {
         if (WriteSome())
         {
            m_lastWritten = std::chrono::steady_clock::now();
         }
         else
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
   bool Failed() const { return m_failed; }
   // When the flood's last whole message went out.
   std::chrono::steady_clock::time_point LastWritten() const { return m_lastWritten; }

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
   std::chrono::steady_clock::time_point m_lastWritten;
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
   ASSERT_TRUE(other.Send(probe));
   ASSERT_EQ(other.Receive(probe.size()), probe);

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

   // When each of the other client's echoes came back.
   std::vector<std::chrono::steady_clock::time_point> echoed;
   int lostEchoes = 0;
   std::thread prober(
       [&]
       {
          while (flooding.load())
          {
             if (!other.Send(probe) || other.Receive(probe.size()) != probe)
             {
                ++lostEchoes;
                return;
             }
             echoed.push_back(std::chrono::steady_clock::now());
             std::this_thread::sleep_for(5ms);
          }
       });

   flood.Flood(std::chrono::steady_clock::now() + kFloodTime);
   const auto floodEnd = std::chrono::steady_clock::now();
   flooding.store(false);
   prober.join();
   sampler.join();

   // A server that kept reading the flood would take its writes all along;
   // one that holds it back takes none from a little after its start, so
   // that a quarter of the flood's time tells the two apart on any machine.
   const auto held = floodEnd - flood.LastWritten();
   const auto echoesWhileHeld = std::count_if(echoed.begin(), echoed.end(),
                                              [&](auto at) { return at > flood.LastWritten(); });
   const double growthMiB = static_cast<double>(peakKiB.load() - baselineKiB) / 1024.0;
   std::printf("flood: %llu messages sent, then held back for %.1f s; RSS growth %.1f MiB; "
               "other client: %zu echoes, %td of them while the flood was held back\n",
               static_cast<unsigned long long>(flood.Sent()),
               std::chrono::duration<double>(held).count(), growthMiB, echoed.size(),
               echoesWhileHeld);

   EXPECT_FALSE(flood.Failed());
   EXPECT_GE(held, kFloodTime / 4) << "the server kept reading a client that reads nothing";
   EXPECT_EQ(lostEchoes, 0);
   EXPECT_GT(echoesWhileHeld, 0) << "the other client's echoes stopped while the flood was held";
   if (kMeasuring)
   {
      EXPECT_LE(growthMiB, 16.0);
   }

   ASSERT_TRUE(flood.Drain(std::chrono::steady_clock::now() + 60s))
       << "checked " << flood.Checked() << " of " << flood.Sent() * kMessageSize
       << " bytes, first mismatch at " << flood.FirstMismatch();
   EXPECT_EQ(flood.Checked(), flood.Sent() * kMessageSize);
}

} // namespace
} // namespace Velmora::Kelvane::EchoFixture
