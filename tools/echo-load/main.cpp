// echo-load: a load generator for the echo servers of this project.
//
// Every message is a 4-byte big-endian length and a payload whose bytes are a
// pattern of (connection, message number, position), so every echoed byte is
// checked. The run connects first, then measures for the given duration, and
// prints one summary line; the exit code is non-zero when any echo differed or
// any connection failed. The run ends early at the first failed connection.
// Each load thread is a process of its own (see LoadProcesses.h).

#include "LatencyHistogram.h"
#include "LoadOptions.h"
#include "LoadProcesses.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The host's first IPv4 address, else its first IPv6 one; an IPv6 literal
// may stand in square brackets.
sockaddr_storage Resolve(const LoadOptions& options)
{
   std::string host = options.host;
   if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
   {
      host = host.substr(1, host.size() - 2);
   }
   addrinfo hints{};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   addrinfo* found = nullptr;
   if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
   {
      std::fprintf(stderr, "echo-load: cannot resolve %s\n", options.host.c_str());
      std::exit(2); // NOLINT(concurrency-mt-unsafe): no worker thread exists yet
   }
   const addrinfo* chosen = found;
   for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
   {
      if (entry->ai_family == AF_INET)
      {
         chosen = entry;
         break;
      }
   }
   sockaddr_storage address{};
   std::memcpy(&address, chosen->ai_addr,
               std::min<std::size_t>(chosen->ai_addrlen, sizeof address));
   ::freeaddrinfo(found);
   if (address.ss_family == AF_INET6)
   {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(options.port);
   }
   else
   {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(options.port);
   }
   return address;
}

const char* ModeName(const LoadOptions& options)
{
   switch (options.tls)
   {
   case TlsMode::Tls12:
      return "tls1.2";
   case TlsMode::Tls13:
      return "tls1.3";
   default:
      return "tcp";
   }
}
} // namespace

int main(int argc, char** argv)
{
   const LoadOptions options = ParseLoadOptions(argc, argv);
   const sockaddr_storage address = Resolve(options);

   // Before this process touches OpenSSL or starts a thread.
   LoadProcesses processes(options, address);
   if (!processes.WaitUntilReady())
   {
      std::fprintf(stderr, "echo-load: a load process ended before its connections were up\n");
      return 2;
   }

   const auto begin = Clock::now();
   processes.Start();
   const auto end = begin + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.duration));
   std::uint64_t lastMessages = 0;
   auto lastTime = begin;
   // A failed connection ends the run at once: its figures would mean
   // nothing, and a plain client of a TLS server fails on every one.
   while (Clock::now() < end && !processes.Failed())
   {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(20)));
      if (options.progress && Clock::now() - lastTime >= std::chrono::seconds(1))
      {
         const std::uint64_t messages = processes.PublishedMessages();
         const double seconds = std::chrono::duration<double>(Clock::now() - lastTime).count();
         std::fprintf(stderr, "\r[%5.1f s] %10.0f msg/s  total %llu   ",
                      std::chrono::duration<double>(Clock::now() - begin).count(),
                      static_cast<double>(messages - lastMessages) / seconds,
                      static_cast<unsigned long long>(messages));
         lastMessages = messages;
         lastTime = Clock::now();
      }
   }
   const bool stoppedEarly = Clock::now() < end;
   processes.Stop();
   const std::vector<LoadResult> results = processes.Collect();
   const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
   if (options.progress && elapsed >= 1.0)
   {
      std::fprintf(stderr, "\n");
   }

   LoadCounters total;
   LatencyHistogram latencies;
   std::string firstFailure;
   double cpuSeconds = 0;
   for (const LoadResult& result : results)
   {
      const LoadCounters& c = result.counters;
      total.messages += c.messages;
      total.payloadBytes += c.payloadBytes;
      total.handshakes += c.handshakes;
      total.mismatches += c.mismatches;
      total.failures += c.failures;
      latencies.Merge(result.latencies);
      cpuSeconds += result.cpuSeconds;
      if (firstFailure.empty())
      {
         firstFailure = result.firstFailure;
      }
   }
   // load-cpu: the CPU time of every load process while traffic ran, as a
   // share of one core (800 % is eight cores busy).
   std::printf("echo-load: mode=%s connections=%u payload=%u in-flight=%u threads=%u "
               "duration=%.2fs messages=%llu msg/s=%.0f MB/s=%.2f handshakes/s=%.0f "
               "p50=%.1fus p99=%.1fus p99.9=%.1fus mismatches=%llu failures=%llu "
               "load-cpu=%.0f%%\n",
               ModeName(options), options.connections, options.payload, options.inFlight,
               options.threads, elapsed, static_cast<unsigned long long>(total.messages),
               static_cast<double>(total.messages) / elapsed,
               static_cast<double>(total.payloadBytes) / elapsed / 1e6,
               static_cast<double>(total.handshakes) / elapsed,
               static_cast<double>(latencies.Percentile(0.50)) / 1e3,
               static_cast<double>(latencies.Percentile(0.99)) / 1e3,
               static_cast<double>(latencies.Percentile(0.999)) / 1e3,
               static_cast<unsigned long long>(total.mismatches),
               static_cast<unsigned long long>(total.failures), cpuSeconds / elapsed * 100.0);
   if (!firstFailure.empty())
   {
      std::fprintf(stderr, "echo-load: first failure: %s\n", firstFailure.c_str());
   }
   if (stoppedEarly)
   {
      std::fprintf(stderr,
                   "echo-load: stopped after %.2f s of %.2f s at the first failed "
                   "connection\n",
                   elapsed, options.duration);
   }
   return total.mismatches == 0 && total.failures == 0 && total.messages > 0 ? 0 : 1;
}
