#include <Platform/Sync/AdaptiveSpin.h>

namespace Velmora::Platform
{

void AdaptiveSpin::Record(std::int64_t waitedNs) noexcept
{
   // Twice the wait, so that the next one of about the same length is caught; nothing for a
   // wait that no allowed spin would have caught.
   std::int64_t target = 0;
   if (waitedNs <= kMaxNs)
   {
      target = waitedNs * 2 < kMaxNs ? waitedNs * 2 : kMaxNs;
   }
   const std::int64_t spin = m_spinNs.load(std::memory_order_relaxed);
   m_spinNs.store(spin + (target - spin) / 4, std::memory_order_relaxed);
}

} // namespace Velmora::Platform
