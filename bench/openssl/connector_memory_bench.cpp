// What an idle TLS connection costs in memory: N server connectors, each
// after a handshake and one message each way, with their clients gone.
// Reports the heap held per connection (glibc's count of bytes in use, less
// the counting's own headers) and, of that, what OpenSSL holds (every
// OpenSSL allocation is counted), plus the largest OpenSSL allocation sites
// still live.
//
// The figure depends on the library's configuration (the key exchange a
// system policy prefers, its signature algorithms), so each row is labelled
// with the configuration file it ran under. The idle-memory goal (32 KiB per
// connection) is stated for the library's own defaults:
//
// Run: OPENSSL_CONF=/dev/null openssl_connector_memory_bench [--benchmark_filter=...]

#include "LinkedConnectors.h"

#include <Win32/Exception.h>

#include <benchmark/benchmark.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace Velmora::Bench;
using Velmora::Socket::CBuffer;

// OpenSSL's allocations, each with a header giving its size, its site and
// its place in a list of the live ones, so that what a measurement leaves
// allocated can be listed by site.
struct Header
{
   std::size_t size;
   const char* file;
   int line;
   std::uint64_t serial;
   Header* previous;
   Header* next;
};
static_assert(sizeof(Header) % alignof(std::max_align_t) == 0);

std::mutex s_liveLock;
Header s_live{0, nullptr, 0, 0, &s_live, &s_live};
std::uint64_t s_serial = 0;
std::int64_t s_openSSLBytes = 0;

void Link(Header* header, std::size_t size, const char* file, int line)
{
   std::lock_guard lock(s_liveLock);
   header->size = size;
   header->file = file;
   header->line = line;
   header->serial = ++s_serial;
   header->previous = s_live.previous;
   header->next = &s_live;
   s_live.previous->next = header;
   s_live.previous = header;
   s_openSSLBytes += static_cast<std::int64_t>(size);
}

void Unlink(Header* header)
{
   std::lock_guard lock(s_liveLock);
   header->previous->next = header->next;
   header->next->previous = header->previous;
   s_openSSLBytes -= static_cast<std::int64_t>(header->size);
}

void* CountedMalloc(std::size_t size, const char* file, int line)
{
   auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
   if (header == nullptr)
   {
      return nullptr;
   }
   Link(header, size, file, line);
   return header + 1;
}

void CountedFree(void* pointer, const char*, int)
{
   if (pointer == nullptr)
   {
      return;
   }
   Header* header = static_cast<Header*>(pointer) - 1;
   Unlink(header);
   std::free(header);
}

void* CountedRealloc(void* pointer, std::size_t size, const char* file, int line)
{
   if (pointer == nullptr)
   {
      return CountedMalloc(size, file, line);
   }
   Header* old = static_cast<Header*>(pointer) - 1;
   Unlink(old);
   auto* header = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
   if (header == nullptr)
   {
      Link(old, old->size, old->file, old->line);
      return nullptr;
   }
   Link(header, size, file, line);
   return header + 1;
}

std::int64_t OpenSSLAllocations()
{
   std::lock_guard lock(s_liveLock);
   std::int64_t count = 0;
   for (Header* header = s_live.next; header != &s_live; header = header->next)
   {
      ++count;
   }
   return count;
}

std::int64_t OpenSSLBytes()
{
   std::lock_guard lock(s_liveLock);
   return s_openSSLBytes;
}

std::uint64_t Serial()
{
   std::lock_guard lock(s_liveLock);
   return s_serial;
}

// The sites of OpenSSL's live allocations made after `since`, largest first,
// in bytes per connection.
std::string LiveSites(std::uint64_t since, std::size_t connections)
{
   std::map<std::pair<std::string, int>, std::size_t> sites;
   {
      std::lock_guard lock(s_liveLock);
      for (Header* header = s_live.next; header != &s_live; header = header->next)
      {
         if (header->serial > since)
         {
            sites[{header->file != nullptr ? header->file : "?", header->line}] += header->size;
         }
      }
   }
   std::vector<std::pair<std::size_t, std::string>> sorted;
   for (const auto& [site, bytes] : sites)
   {
      sorted.emplace_back(bytes, site.first + ":" + std::to_string(site.second));
   }
   std::sort(sorted.rbegin(), sorted.rend());
   std::string text;
   for (std::size_t i = 0; i < sorted.size() && i < 12; ++i)
   {
      text +=
          "  " + std::to_string(sorted[i].first / connections) + " B  " + sorted[i].second + "\n";
   }
   return text;
}

// Before any other static initialiser: OpenSSL accepts new allocation
// functions only before its first allocation (the connector's ex-data index
// is taken during static initialisation).
struct InstallCounting
{
   InstallCounting()
   {
      if (CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) != 1)
      {
         std::fprintf(stderr, "OpenSSL's allocations cannot be counted\n");
      }
   }
};
__attribute__((init_priority(101))) InstallCounting s_installCounting;

std::int64_t HeapInUse()
{
   return static_cast<std::int64_t>(mallinfo2().uordblks);
}

// The server connector of one idle connection: handshake done, one message
// each way, the client gone.
struct IdleServer
{
   IdleServer(const CSSLContext& serverContext, const CSSLContext& clientContext,
              CBufferAllocator& allocator, bool demandCertificate, CBuffer* message)
   {
      server = std::make_unique<CLinkedConnector>(serverContext, allocator);
      auto client = std::make_unique<CLinkedConnector>(clientContext, allocator);
      server->peer = client.get();
      client->peer = server.get();
      server->SetAcceptState();
      client->SetConnectState();
      if (demandCertificate)
      {
         server->SetVerifyMode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
      }
      client->Write(message);
      server->Write(message);
      if (server->received != message->GetUsed() || client->received != message->GetUsed())
      {
         throw std::runtime_error("the message did not cross");
      }
      client.reset();
      server->peer = nullptr;
   }

   std::unique_ptr<CLinkedConnector> server;
};

// state.range(0): connections; range(1): 0 TLS 1.3, 1 TLS 1.2; range(2): 1
// when the server demands a client certificate.
void BM_IdleConnectionMemory(benchmark::State& state)
{
   Velmora::Win32::SetLogFileName("/dev/null");
   const auto connections = static_cast<std::size_t>(state.range(0));
   const bool tls12 = state.range(1) != 0;
   const bool demandCertificate = state.range(2) != 0;

   CUsesOpenSSL uses(true);
   SSL_CTX* server = ServerContext();
   SSL_CTX* client = ClientContext(demandCertificate);
   if (tls12)
   {
      SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
   }
   const CSSLContext serverContext(server);
   const CSSLContext clientContext(client);
   CBufferAllocator allocator(1024, 64);
   CBuffer* message = allocator.Allocate();
   const std::string payload(100, 'm');
   message->AddData(payload.data(), static_cast<std::uint32_t>(payload.size()));

   double heapPerConnection = 0;
   double openSSLPerConnection = 0;
   for (auto _ : state)
   {
      // A first connection warms up what is made once (the pool's buffers,
      // OpenSSL's per-thread state and its cached algorithms).
      {
         IdleServer warmUp(serverContext, clientContext, allocator, demandCertificate, message);
      }
      std::vector<std::unique_ptr<IdleServer>> idle;
      idle.reserve(connections);
      const std::int64_t heapBefore = HeapInUse();
      const std::int64_t openSSLBefore = OpenSSLBytes();
      const std::int64_t allocationsBefore = OpenSSLAllocations();
      const std::uint64_t serialBefore = Serial();
      for (std::size_t i = 0; i < connections; ++i)
      {
         idle.push_back(std::make_unique<IdleServer>(serverContext, clientContext, allocator,
                                                     demandCertificate, message));
      }
      // The counting's own headers are not part of what a connection costs.
      const std::int64_t headers =
          (OpenSSLAllocations() - allocationsBefore) * static_cast<std::int64_t>(sizeof(Header));
      heapPerConnection = static_cast<double>(HeapInUse() - heapBefore - headers) /
                          static_cast<double>(connections);
      openSSLPerConnection =
          static_cast<double>(OpenSSLBytes() - openSSLBefore) / static_cast<double>(connections);
      state.PauseTiming();
      std::fprintf(
          stderr, "tls12=%d client_cert=%d: OpenSSL's largest live sites per connection\n%s",
          tls12 ? 1 : 0, demandCertificate ? 1 : 0, LiveSites(serialBefore, connections).c_str());
      state.ResumeTiming();
      state.PauseTiming();
      idle.clear();
      state.ResumeTiming();
   }

   message->Release();
   const char* configuration = std::getenv("OPENSSL_CONF");
   char* defaultConfiguration = CONF_get1_default_config_file();
   state.SetLabel(
       std::string("OpenSSL configuration: ") +
       (configuration != nullptr && *configuration != '\0' ? configuration : defaultConfiguration));
   OPENSSL_free(defaultConfiguration);
   // In KiB: "k" is 1024 here.
   using benchmark::Counter;
   state.counters["heap_per_connection"] =
       Counter(heapPerConnection, Counter::kDefaults, Counter::kIs1024);
   state.counters["openssl_per_connection"] =
       Counter(openSSLPerConnection, Counter::kDefaults, Counter::kIs1024);
}
BENCHMARK(BM_IdleConnectionMemory)
    ->ArgNames({"connections", "tls12", "client_cert"})
    ->Args({256, 0, 0})
    ->Args({256, 0, 1})
    ->Args({256, 1, 0})
    ->Args({256, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
