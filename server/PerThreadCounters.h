#pragma once

// A small set of counters that many threads add to and any thread sums,
// without a shared lock or a shared cache line on the adding path: every
// thread that adds gets a block of its own (one cache line), written by that
// thread only with relaxed loads and stores; a sum reads every block.
//
// A thread keeps its block while it runs (in a small per-thread cache); when
// it ends, or drops it from that cache, the block is handed back, its values
// kept, and the next new thread carries on adding to it. So the number of
// blocks follows the number of threads running at once, not the number ever
// started.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Velmora::Kelvane
{

class CPerThreadCounters
{
public:
   static constexpr std::size_t kCounters = 8;
   using Values = std::array<std::uint64_t, kCounters>;

   // Any thread.
   CPerThreadCounters();

   // Any thread, once no thread adds any more. Blocks still held by running
   // threads stay alive until those threads let them go.
   ~CPerThreadCounters();

   CPerThreadCounters(const CPerThreadCounters&) = delete;
   CPerThreadCounters& operator=(const CPerThreadCounters&) = delete;

   // Any thread: adds `amount` to counter `index` (below kCounters) in the
   // calling thread's block. Takes a lock only the first time a thread adds.
   void Add(std::size_t index, std::uint64_t amount)
   {
      std::atomic<std::uint64_t>& value = LocalBlock().values[index];
      // The only writer of this block: no read-modify-write needed.
      value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
   }

   // Any thread: the sum of every block. Each counter is exact for the adds
   // that happened before the call; adds racing with it may or may not be in.
   Values Sum() const;

   // Any thread: how many blocks exist (at most the number of threads that
   // held one at the same time).
   std::size_t BlockCount() const;

   // One thread's counters, on a cache line of their own so that two
   // threads adding never share one.
   struct alignas(64) Block
   {
      std::array<std::atomic<std::uint64_t>, kCounters> values{};
      // Guarded by the registry's lock.
      bool held = false;
   };
   struct Registry;

private:
   Block& LocalBlock();

   std::shared_ptr<Registry> m_registry;
};

} // namespace Velmora::Kelvane
