// In-order buffer list: buffers that arrive due and pass straight through,
// and batches that arrive in reverse order, all but one parked.

#include <Socket/Buffer.h>
#include <Socket/InOrderBufferList.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
using Velmora::Socket::CInOrderBufferList;
using Velmora::Win32::CCriticalSection;

void BM_InOrderPassThrough(benchmark::State& state)
{
   CBufferAllocator allocator(64, 0);
   CCriticalSection lock;
   CInOrderBufferList list(lock);
   CBuffer* buffer = allocator.Allocate();
   std::uint32_t next = 0;
   for (auto _ : state)
   {
      buffer->SetSequenceNumber(next++);
      CBuffer* due = list.GetNext(buffer);
      benchmark::DoNotOptimize(due);
      benchmark::DoNotOptimize(list.ProcessAndGetNext());
   }
   buffer->Release();
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InOrderPassThrough);

// A batch of N buffers handed in last first: N - 1 are parked, then the
// first releases them all in order.
void BM_InOrderParking(benchmark::State& state)
{
   const auto batch = static_cast<std::uint32_t>(state.range(0));
   CBufferAllocator allocator(64, 0);
   CCriticalSection lock;
   CInOrderBufferList list(lock);
   std::vector<CBuffer*> buffers(batch);
   for (auto& buffer : buffers)
   {
      buffer = allocator.Allocate();
   }
   std::uint32_t next = 0;
   for (auto _ : state)
   {
      for (std::uint32_t i = batch; i-- > 0;)
      {
         buffers[i]->SetSequenceNumber(next + i);
         for (CBuffer* due = list.GetNext(buffers[i]); due != nullptr;
              due = list.ProcessAndGetNext())
         {
            benchmark::DoNotOptimize(due);
         }
      }
      next += batch;
   }
   for (auto* buffer : buffers)
   {
      buffer->Release();
   }
   state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_InOrderParking)->Arg(2)->Arg(8)->Arg(64);

} // namespace

BENCHMARK_MAIN();
