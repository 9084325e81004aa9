// I/O pool: packets queued with Dispatch, taken from the completion port by
// the workers and handed to their key.

#include <Socket/IOPool.h>

#include <benchmark/benchmark.h>

#include <atomic>

namespace
{

using Velmora::Socket::CIOPool;
using Velmora::Socket::IIOCompletionHandler;

class CountingHandler : public IIOCompletionHandler
{
public:
   std::atomic<std::int64_t> handled{0};

   void HandleError(std::uint32_t) override {}
   void HandleOperation(void*, std::uint32_t, std::uint32_t) override
   {
      // Only the packet that completes what the bench waits for wakes it, so
      // the figures are the pool's, not the waking's.
      if (handled.fetch_add(1, std::memory_order_acq_rel) + 1 == m_target.load())
      {
         handled.notify_one();
      }
   }

   void WaitFor(std::int64_t value)
   {
      m_target.store(value);
      for (auto seen = handled.load(std::memory_order_acquire); seen < value;
           seen = handled.load(std::memory_order_acquire))
      {
         handled.wait(seen);
      }
   }

private:
   std::atomic<std::int64_t> m_target{0};
};

// One packet at a time: the round trip from Dispatch to the handler and
// back to the waiting thread.
void BM_IOPoolDispatchRoundTrip(benchmark::State& state)
{
   CIOPool pool(static_cast<std::uint32_t>(state.range(0)));
   pool.Start();
   CountingHandler handler;
   std::int64_t sent = 0;
   for (auto _ : state)
   {
      pool.Dispatch(IIOCompletionHandler::ToKey(&handler), nullptr, 0);
      handler.WaitFor(++sent);
   }
   pool.Stop();
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IOPoolDispatchRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

// Batches of 1000 packets drained by N workers: dispatch throughput.
void BM_IOPoolDispatchBatch(benchmark::State& state)
{
   constexpr int kBatch = 1000;
   CIOPool pool(static_cast<std::uint32_t>(state.range(0)));
   pool.Start();
   CountingHandler handler;
   std::int64_t sent = 0;
   for (auto _ : state)
   {
      for (int i = 0; i < kBatch; ++i)
      {
         pool.Dispatch(IIOCompletionHandler::ToKey(&handler), nullptr, i);
      }
      sent += kBatch;
      handler.WaitFor(sent);
   }
   pool.Stop();
   state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_IOPoolDispatchBatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(30)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
