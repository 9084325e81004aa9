/*
 * Numbers threads and sizes shard sets for the pool.
 */
#include <Socket/ObjectPool.h>

#include <bit>
#include <thread>

namespace Velmora::Socket
{

std::uint32_t PoolThreadOrdinal()
{
   static std::atomic<std::uint32_t> next{0};
   thread_local const std::uint32_t ordinal = next.fetch_add(1, std::memory_order_relaxed);
   return ordinal;
}

std::uint32_t PoolShardCountForProcessors()
{
   // hardware_concurrency may return 0, which counts as 1; 6 gives 8, and 100 gives 128, capped to
   // 64.
   const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
   return std::min(64u, std::bit_ceil(processors));
}

} // namespace Velmora::Socket
