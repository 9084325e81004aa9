// echo-load: a load generator for the echo servers of this project.
//
// Every message is a 4-byte big-endian length and a payload whose bytes are a
// pattern of (connection, message number, position), so every echoed byte is
// checked. The run connects first, then measures for the given duration, and
// prints one summary line; the exit code is non-zero when any echo differed or
// any connection failed.

#include "LatencyHistogram.h"
#include "LoadOptions.h"
#include "LoadWorker.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace
{
int PassPhraseCallback(char* buffer, int size, int /*rwflag*/, void* /*userdata*/)
{
   const std::string phrase = ClientKeyPassPhrase();
   const int length = std::min(size, static_cast<int>(phrase.size()));
   std::copy_n(phrase.data(), length, buffer);
   return length;
}

SSL_CTX* CreateClientContext(const LoadOptions& options)
{
   if (options.tls == TlsMode::None)
   {
      return nullptr;
   }
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   const int version = options.tls == TlsMode::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
   SSL_CTX_set_min_proto_version(context, version);
   SSL_CTX_set_max_proto_version(context, version);
   SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   if (!options.caFile.empty())
   {
      if (SSL_CTX_load_verify_locations(context, options.caFile.c_str(), nullptr) != 1)
      {
         std::fprintf(stderr, "echo-load: cannot read roots from %s\n", options.caFile.c_str());
         std::exit(2); // NOLINT(concurrency-mt-unsafe): no worker thread exists yet
      }
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   }
   if (!options.clientCertFile.empty())
   {
      SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
      if (SSL_CTX_use_certificate_chain_file(context, options.clientCertFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context, options.clientCertFile.c_str(), SSL_FILETYPE_PEM) !=
              1)
      {
         std::fprintf(stderr, "echo-load: cannot load the client certificate from %s\n",
                      options.clientCertFile.c_str());
         std::exit(2); // NOLINT(concurrency-mt-unsafe): no worker thread exists yet
      }
   }
   return context;
}

sockaddr_in Resolve(const LoadOptions& options)
{
   addrinfo hints{};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   addrinfo* found = nullptr;
   if (::getaddrinfo(options.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
   {
      std::fprintf(stderr, "echo-load: cannot resolve %s\n", options.host.c_str());
      std::exit(2); // NOLINT(concurrency-mt-unsafe): no worker thread exists yet
   }
   sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
   ::freeaddrinfo(found);
   address.sin_port = htons(options.port);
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
   SSL_CTX* context = CreateClientContext(options);
   const sockaddr_in address = Resolve(options);

   std::vector<std::unique_ptr<LoadWorker>> workers;
   unsigned firstId = 0;
   for (unsigned t = 0; t < options.threads; ++t)
   {
      const unsigned share = options.connections / options.threads +
                             (t < options.connections % options.threads ? 1 : 0);
      workers.push_back(std::make_unique<LoadWorker>(options, context, address, firstId, share));
      firstId += share;
   }

   std::atomic<unsigned> ready{0};
   std::atomic<bool> start{false};
   std::atomic<bool> stop{false};
   std::vector<std::thread> threads;
   threads.reserve(workers.size());
   for (auto& worker : workers)
   {
      threads.emplace_back([&, w = worker.get()] { w->Run(ready, start, stop); });
   }
   while (ready.load() < workers.size())
   {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }

   const auto begin = Clock::now();
   start.store(true);
   const auto end = begin + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.duration));
   std::uint64_t lastMessages = 0;
   auto lastTime = begin;
   while (Clock::now() < end)
   {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(end - Clock::now(), std::chrono::seconds(1)));
      if (options.progress)
      {
         std::uint64_t messages = 0;
         for (const auto& worker : workers)
         {
            messages += worker->PublishedMessages();
         }
         const double seconds = std::chrono::duration<double>(Clock::now() - lastTime).count();
         std::fprintf(stderr, "\r[%5.1f s] %10.0f msg/s  total %llu   ",
                      std::chrono::duration<double>(Clock::now() - begin).count(),
                      static_cast<double>(messages - lastMessages) / seconds,
                      static_cast<unsigned long long>(messages));
         lastMessages = messages;
         lastTime = Clock::now();
      }
   }
   stop.store(true);
   for (auto& thread : threads)
   {
      thread.join();
   }
   const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
   if (options.progress)
   {
      std::fprintf(stderr, "\n");
   }

   LoadCounters total;
   LatencyHistogram latencies;
   std::string firstFailure;
   for (const auto& worker : workers)
   {
      const LoadCounters& c = worker->Counters();
      total.messages += c.messages;
      total.payloadBytes += c.payloadBytes;
      total.handshakes += c.handshakes;
      total.mismatches += c.mismatches;
      total.failures += c.failures;
      latencies.Merge(worker->Latencies());
      if (firstFailure.empty())
      {
         firstFailure = worker->FirstFailure();
      }
   }
   std::printf("echo-load: mode=%s connections=%u payload=%u in-flight=%u threads=%u "
               "duration=%.2fs messages=%llu msg/s=%.0f MB/s=%.2f handshakes/s=%.0f "
               "p50=%.1fus p99=%.1fus p99.9=%.1fus mismatches=%llu failures=%llu\n",
               ModeName(options), options.connections, options.payload, options.inFlight,
               options.threads, elapsed, static_cast<unsigned long long>(total.messages),
               static_cast<double>(total.messages) / elapsed,
               static_cast<double>(total.payloadBytes) / elapsed / 1e6,
               static_cast<double>(total.handshakes) / elapsed,
               static_cast<double>(latencies.Percentile(0.50)) / 1e3,
               static_cast<double>(latencies.Percentile(0.99)) / 1e3,
               static_cast<double>(latencies.Percentile(0.999)) / 1e3,
               static_cast<unsigned long long>(total.mismatches),
               static_cast<unsigned long long>(total.failures));
   if (!firstFailure.empty())
   {
      std::fprintf(stderr, "echo-load: first failure: %s\n", firstFailure.c_str());
   }
   SSL_CTX_free(context);
   return total.mismatches == 0 && total.failures == 0 && total.messages > 0 ? 0 : 1;
}
