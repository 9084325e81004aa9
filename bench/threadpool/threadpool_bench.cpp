// Items per second from Dispatch to Process through CThreadPool, with the
// server's pool settings (5 to 20 workers) and trivial work, for 1, 4 and 16
// producer threads. Every item passes the pool thread's one-at-a-time
// hand-over, the serial point of the pool.
//
// Each producer keeps at most kWindow of its items in flight, so the time
// measured covers the processing of (almost) everything it dispatched.
// cpu_ns_per_item is the processor time of the whole process (producers, pool
// thread and workers) per item: threads that look for work instead of
// sleeping show up there, not in the item rate.

#include <Win32/ThreadPool.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <memory>

namespace
{

using namespace Velmora::Win32;

constexpr std::int64_t kWindow = 1024;

struct alignas(64) Producer
{
   std::atomic<std::int64_t> outstanding{0};
};

class Worker : public CThreadPool::WorkerThread
{
public:
   using WorkerThread::WorkerThread;

private:
   void Process(std::uintptr_t completionKey, std::uint32_t, void*) override
   {
      Producer& producer = *reinterpret_cast<Producer*>(completionKey);
      const std::int64_t left = producer.outstanding.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (left == kWindow / 2 || left == 0)
      {
         producer.outstanding.notify_all();
      }
   }
};

class Pool : public CThreadPool
{
public:
   Pool() : CThreadPool(5, 5, 20, 5, 5000, 100, 10000) { Start(); }
   ~Pool() override { WaitForShutdownToComplete(); }

private:
   std::unique_ptr<WorkerThread> CreateWorkerThread(CIOCompletionPort& port, CEvent& event,
                                                    CThreadPool& pool) override
   {
      return std::make_unique<Worker>(port, event, pool);
   }
};

Pool& ThePool()
{
   static Pool pool;
   return pool;
}

void WaitUntilAtMost(Producer& producer, std::int64_t limit)
{
   // Sleeps until the workers have caught up (they wake it at the half-way
   // mark and at 0), so waiting producers take no processor from the pool.
   for (;;)
   {
      const std::int64_t outstanding = producer.outstanding.load(std::memory_order_acquire);
      if (outstanding <= limit)
      {
         return;
      }
      producer.outstanding.wait(outstanding, std::memory_order_acquire);
   }
}

void BM_DispatchToProcess(benchmark::State& state)
{
   Pool& pool = ThePool();
   Producer producer;
   const auto key = reinterpret_cast<std::uintptr_t>(&producer);
   const std::clock_t cpuBefore = std::clock();
   for (auto _ : state)
   {
      if (producer.outstanding.fetch_add(1, std::memory_order_relaxed) >= kWindow)
      {
         WaitUntilAtMost(producer, kWindow / 2);
      }
      pool.Dispatch(key);
   }
   WaitUntilAtMost(producer, 0);
   state.SetItemsProcessed(state.iterations());
   if (state.thread_index() == 0)
   {
      // The other producers run alongside the first one, so its span covers
      // (about) the whole run; their counters stay 0 and the sum is this.
      const double cpuNs = 1e9 * static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
      state.counters["cpu_ns_per_item"] =
          cpuNs / static_cast<double>(state.iterations() * state.threads());
   }
}

BENCHMARK(BM_DispatchToProcess)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
