// Connection timer: what a received buffer costs the I/O thread (the idle
// clock's store), and one pass of the timer over 1,000 to 100,000 watched
// connections none of which has timed out, the pass that runs a few times
// per time-out whatever the load.

#include <Socket/ConnectionTimer.h>

#include <Win32/SharedCriticalSection.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace
{

using Velmora::Socket::CAsyncSocket;
using Velmora::Socket::CAsyncSocketAllocator;
using Velmora::Socket::CConnectionTimer;
using namespace std::chrono_literals;

// Unattached sockets with the timer's slot, each watched as established.
struct Watched
{
   explicit Watched(std::size_t count)
   {
      for (std::size_t i = 0; i < count; ++i)
      {
         sockets.push_back(std::make_unique<CAsyncSocket>(false, 1, lockPool));
         timer.Watch(sockets.back().get(), nullptr, false);
      }
   }
   ~Watched()
   {
      for (auto& socket : sockets)
      {
         timer.Forget(socket.get());
      }
   }

   Velmora::Win32::CSharedCriticalSection lockPool{47, 37};
   CAsyncSocketAllocator allocator{lockPool, 0, 0, false};
   CConnectionTimer timer{allocator, 30s, 3600s};
   std::vector<std::unique_ptr<CAsyncSocket>> sockets;
};

void BM_DataReceived(benchmark::State& state)
{
   Watched watched(1);
   CAsyncSocket* socket = watched.sockets.front().get();
   for (auto _ : state)
   {
      watched.timer.DataReceived(socket);
      benchmark::ClobberMemory();
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataReceived);

void BM_TimerPass(benchmark::State& state)
{
   Watched watched(static_cast<std::size_t>(state.range(0)));
   for (auto _ : state)
   {
      benchmark::DoNotOptimize(watched.timer.CloseExpired());
   }
   state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimerPass)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
