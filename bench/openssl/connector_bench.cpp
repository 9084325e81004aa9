// The SSL connector pump in memory: a client connector and a server
// connector back to back, no sockets. Measures the cost of one message
// through encryption and decryption, and of one whole handshake.

#include "LinkedConnectors.h"

#include <Win32/Exception.h>

#include <benchmark/benchmark.h>

#include <string>

namespace
{

using namespace Velmora::Bench;
using Velmora::Socket::CBuffer;

// One message of state.range(0) bytes from client to server, per iteration.
void BM_ConnectorMessage(benchmark::State& state)
{
   Velmora::Win32::SetLogFileName("/dev/null");
   Environment& environment = Shared();
   Pair pair(environment.serverContext, environment.clientContext, environment.allocator);
   CBuffer* message = environment.allocator.Allocate();
   const std::string payload(static_cast<std::size_t>(state.range(0)), 'm');
   message->AddData(payload.data(), static_cast<std::uint32_t>(payload.size()));
   pair.client.Write(message); // also completes the handshake

   for (auto _ : state)
   {
      pair.client.Write(message);
   }

   message->Release();
   state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
   state.counters["received"] = static_cast<double>(pair.server.received);
}
BENCHMARK(BM_ConnectorMessage)->Arg(16)->Arg(1020);

// A whole handshake (TLS 1.3, RSA 2048 server key) plus one small message.
void BM_ConnectorHandshake(benchmark::State& state)
{
   Velmora::Win32::SetLogFileName("/dev/null");
   Environment& environment = Shared();
   CBuffer* message = environment.allocator.Allocate();
   message->AddData("hello", 5);

   for (auto _ : state)
   {
      Pair pair(environment.serverContext, environment.clientContext, environment.allocator);
      pair.client.Write(message);
      benchmark::DoNotOptimize(pair.server.received);
   }

   message->Release();
   state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ConnectorHandshake)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
