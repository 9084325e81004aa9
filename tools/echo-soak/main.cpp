// echo-soak: a bounded soak of the echo servers of this project.
//
// Client threads run one connection after another until the duration is
// over, each of a kind picked at random from the seed: well-behaved clients
// whose every echoed byte is compared with what they sent, and hostile ones
// (resets mid-message, half-closes, one-byte writers, garbage instead of a
// ClientHello, a ClientHello and then silence, oversized length fields,
// the second port without a certificate or with one from an unknown root,
// bursts of connections opened and dropped, floods that never read until the
// server has stopped reading them), and junk clients that send an HTTP
// request instead of a ClientHello all the time, while the server's log
// (--log-file) must grow no faster than its trace limits allow. At the end one fresh
// connection per port must still be echoed. One summary line; the exit code
// is 0 only when no echo differed, no well-behaved client lost its echo, no
// hostile client got an echo from the second port, every refusal was
// followed by a close, every flood was held back, the log stayed within its
// bound, and the server is alive.
//
// With --idle N it instead holds N idle TLS connections open and measures
// the server's resident memory per connection (IdleScale.h).

#include "IdleScale.h"
#include "ServerProbe.h"
#include "SoakBurst.h"
#include "SoakJunk.h"
#include "SoakOptions.h"
#include "SoakScenarios.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace
{

// Relative weights of the kinds; bursts are also spaced in time.
// A stalled handshake holds its client for the whole handshake time-out.
constexpr unsigned kWeights[] = {30, 6, 8, 6, 8, 5, 10, 6, 6, 2, 4, 2};
static_assert(std::size(kWeights) == static_cast<std::size_t>(Kind::Count));

void RaiseDescriptorLimit()
{
   rlimit limit{};
   if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
   {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
   }
}

class Soak
{
public:
   Soak(const SoakOptions& options)
       : m_options(options), m_scenarios(options, m_counters, m_stop), m_started(Clock::now())
   {
      for (std::size_t i = 0; i < std::size(kWeights); ++i)
      {
         m_weights.push_back(options.enabled[i] ? kWeights[i] : 0);
      }
   }

   SoakScenarios& Scenarios() { return m_scenarios; }

   int Run()
   {
      const RssSampler sampler(m_options.serverPid);
      const std::uint64_t logBefore = m_options.logFile.empty() ? 0 : FileSize(m_options.logFile);
      std::vector<std::thread> clients;
      for (unsigned i = 0; i < m_options.clients; ++i)
      {
         clients.emplace_back([this, i] { Client(i); });
      }
      for (unsigned i = 0; i < m_options.junkClients; ++i)
      {
         clients.emplace_back([this] { RunJunkClient(m_options, m_stop, m_junk); });
      }
      const auto end =
          m_started + std::chrono::milliseconds(static_cast<long long>(m_options.duration * 1000));
      auto nextReport = m_started + std::chrono::seconds(10);
      while (Clock::now() < end)
      {
         std::this_thread::sleep_for(
             std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(200)));
         if (Clock::now() >= nextReport)
         {
            std::fprintf(stderr, "echo-soak: %.0f s, %llu messages echoed, server RSS %llu KiB\n",
                         std::chrono::duration<double>(Clock::now() - m_started).count(),
                         static_cast<unsigned long long>(m_counters.messages.load()),
                         static_cast<unsigned long long>(
                             m_options.serverPid != 0 ? ResidentKib(m_options.serverPid) : 0));
            nextReport += std::chrono::seconds(10);
         }
      }
      m_stop.store(true);
      for (std::thread& client : clients)
      {
         client.join();
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
      const bool logBounded = ReportLogGrowth(logBefore, seconds);

      std::mt19937_64 random(m_options.seed ^ 0x5eed);
      const bool pidAlive = m_options.serverPid == 0 || ProcessAlive(m_options.serverPid);
      const bool echoes =
          pidAlive && m_scenarios.ProbeEcho(0, random) && m_scenarios.ProbeEcho(1, random);
      const bool alive = pidAlive && echoes;
      Summarise(sampler.PeakKib(), alive);
      const bool clean = m_counters.mismatches == 0 && m_counters.unexpectedDisconnects == 0 &&
                         m_counters.breaches == 0 && m_counters.unclosed == 0 &&
                         m_counters.untimedStalls == 0 && m_counters.unheldFloods == 0;
      return clean && alive && logBounded ? 0 : 1;
   }

private:
   // One line on the log's growth while the soak ran; false when it grew
   // past what the server's trace limits allow.
   bool ReportLogGrowth(std::uint64_t before, double seconds) const
   {
      if (m_options.logFile.empty())
      {
         return true;
      }
      const std::uint64_t after = FileSize(m_options.logFile);
      const std::uint64_t grown = after > before ? after - before : 0;
      const auto bound = static_cast<std::uint64_t>(static_cast<double>(kLogBytesPerSecondBound) *
                                                    (seconds + 1.0));
      const std::uint64_t junk = m_junk.load();
      std::printf("echo-soak: log grew %llu bytes in %.0f s (%.0f bytes/s, %.2f bytes per junk "
                  "connection, %llu junk connections; bound %llu bytes)\n",
                  static_cast<unsigned long long>(grown), seconds,
                  static_cast<double>(grown) / seconds,
                  junk == 0 ? 0.0 : static_cast<double>(grown) / static_cast<double>(junk),
                  static_cast<unsigned long long>(junk), static_cast<unsigned long long>(bound));
      if (grown > bound)
      {
         std::fprintf(stderr, "echo-soak: the log grew without bound under junk traffic\n");
         return false;
      }
      return true;
   }

   void Client(unsigned index)
   {
      std::seed_seq seed{m_options.seed, static_cast<std::uint64_t>(index)};
      std::mt19937_64 random(seed);
      std::discrete_distribution<std::size_t> pick(m_weights.begin(), m_weights.end());
      while (!m_stop.load(std::memory_order_relaxed))
      {
         const auto kind = static_cast<Kind>(pick(random));
         if (kind == Kind::Burst)
         {
            if (TakeBurstTurn())
            {
               RunBurst(m_options, m_counters, m_stop, random);
            }
            continue;
         }
         m_scenarios.Run(kind, random);
      }
   }

   // One burst at a time, and at most one per interval.
   bool TakeBurstTurn()
   {
      const auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_started).count();
      long long due = m_nextBurstMs.load();
      return now >= due && m_nextBurstMs.compare_exchange_strong(
                               due, now + static_cast<long long>(m_options.burstInterval * 1000));
   }

   void Summarise(std::uint64_t peakKib, bool alive)
   {
      std::string perKind;
      for (std::size_t i = 0; i < m_counters.connections.size(); ++i)
      {
         perKind += (perKind.empty() ? "" : ",") + std::string(KindName(static_cast<Kind>(i))) +
                    "=" + std::to_string(m_counters.connections[i].load());
      }
      std::printf("echo-soak: seed=%llu duration=%.0fs connections{%s} messages=%llu "
                  "mismatches=%llu unexpected-disconnects=%llu breaches=%llu refusals=%llu "
                  "unclosed-refusals=%llu lingering=%llu connect-failures=%llu "
                  "handshake-timeouts=%llu untimed-stalls=%llu unheld-floods=%llu flood-bytes=%llu "
                  "slowest-echo-ms=%.1f slowest-echo-during-flood-ms=%.1f slowest-connect-ms=%.1f "
                  "peak-rss-kib=%llu server-alive=%s\n",
                  static_cast<unsigned long long>(m_options.seed), m_options.duration,
                  perKind.c_str(), static_cast<unsigned long long>(m_counters.messages.load()),
                  static_cast<unsigned long long>(m_counters.mismatches.load()),
                  static_cast<unsigned long long>(m_counters.unexpectedDisconnects.load()),
                  static_cast<unsigned long long>(m_counters.breaches.load()),
                  static_cast<unsigned long long>(m_counters.refusals.load()),
                  static_cast<unsigned long long>(m_counters.unclosed.load()),
                  static_cast<unsigned long long>(m_counters.lingering.load()),
                  static_cast<unsigned long long>(m_counters.connectFailures.load()),
                  static_cast<unsigned long long>(m_counters.handshakeTimeouts.load()),
                  static_cast<unsigned long long>(m_counters.untimedStalls.load()),
                  static_cast<unsigned long long>(m_counters.unheldFloods.load()),
                  static_cast<unsigned long long>(m_counters.floodBytes.load()),
                  static_cast<double>(m_counters.slowestEchoUs.load()) / 1000.0,
                  static_cast<double>(m_counters.slowestEchoDuringFloodUs.load()) / 1000.0,
                  static_cast<double>(m_counters.slowestOpenUs.load()) / 1000.0,
                  static_cast<unsigned long long>(peakKib), alive ? "yes" : "no");
      std::fflush(stdout);
      for (const std::string& note : m_scenarios.Notes())
      {
         std::fprintf(stderr, "echo-soak: %s\n", note.c_str());
      }
   }

   const SoakOptions& m_options;
   SoakCounters m_counters;
   std::atomic<bool> m_stop{false};
   SoakScenarios m_scenarios;
   Clock::time_point m_started;
   std::vector<unsigned> m_weights;
   std::atomic<long long> m_nextBurstMs{0};
   std::atomic<std::uint64_t> m_junk{0};
};

} // namespace

int main(int argc, char** argv)
{
   const SoakOptions options = ParseSoakOptions(argc, argv);
   // OpenSSL writes to its sockets with write(2): a peer's reset must not kill us.
   std::signal(SIGPIPE, SIG_IGN);
   RaiseDescriptorLimit();

   Soak soak(options);
   if (options.idleConnections > 0)
   {
      return RunIdleScale(options, soak.Scenarios());
   }
   return soak.Run();
}
