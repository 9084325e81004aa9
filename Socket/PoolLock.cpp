#include <Socket/PoolLock.h>

#include <Platform/Sync/CpuRelax.h>

namespace Velmora::Socket
{

namespace
{

// A short wait for a holder that is running; about a microsecond.
constexpr int kSpins = 100;

} // namespace

void CPoolLock::LockContended()
{
   for (int spin = 0; spin < kSpins; ++spin)
   {
      Platform::CpuRelax();
      std::uint32_t expected = kFree;
      if (m_state.load(std::memory_order_relaxed) == kFree &&
          m_state.compare_exchange_weak(expected, kLocked, std::memory_order_acquire))
      {
         return;
      }
   }
   // From here on the lock is marked contended, so that its holder wakes a
   // sleeper when it gives it back.
   while (m_state.exchange(kContended, std::memory_order_acquire) != kFree)
   {
      m_state.wait(kContended, std::memory_order_relaxed);
   }
}

} // namespace Velmora::Socket
