#include <Platform/Sync/AdaptiveSpin.h>

#include <stdexcept>

namespace Velmora::Platform
{

void AdaptiveSpin::SetLongest(std::int64_t ns)
{
   if (ns < 0 || ns > kLimitNs)
   {
      throw std::invalid_argument("AdaptiveSpin::SetLongest(): 0 to 1000000 nanoseconds");
   }
   s_longestNs.store(ns, std::memory_order_relaxed);
}

void AdaptiveSpin::Record(std::int64_t waitedNs) noexcept
{
   // Twice the wait, so that the next one of about the same length is caught; nothing for a
   // wait that no allowed spin would have caught.
   const std::int64_t longest = Longest();
   std::int64_t target = 0;
   if (waitedNs <= longest)
   {
      target = waitedNs * 2 < longest ? waitedNs * 2 : longest;
   }
   const std::int64_t spin = m_spinNs.load(std::memory_order_relaxed);
   m_spinNs.store(spin + (target - spin) / 4, std::memory_order_relaxed);
}

} // namespace Velmora::Platform
