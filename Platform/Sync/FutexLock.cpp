#include <Platform/Sync/FutexLock.h>

#include <Platform/Sync/CpuRelax.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Velmora::Platform
{

void FutexLock::LockContended() noexcept
{
   for (int spin = 0; spin < m_spins; ++spin)
   {
      CpuRelax();
      std::uint32_t state = m_state.load(std::memory_order_relaxed);
      if (state == kFree && m_state.compare_exchange_weak(state, kHeld, std::memory_order_acquire,
                                                          std::memory_order_relaxed))
      {
         return;
      }
   }
   // From here on this thread may sleep, so whoever unlocks must wake one; a thread that takes
   // the lock this way keeps the mark, as others may still sleep.
   while (m_state.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
   {
      // A raw futex wait: the platform's waits would tell a completion-queue consumer's
      // observer, and a thread waiting for a lock must still count as running.
      syscall(SYS_futex, static_cast<void*>(&m_state), FUTEX_WAIT_PRIVATE, kHeldWithSleepers,
              nullptr, nullptr, 0);
   }
}

void FutexLock::WakeOne() noexcept
{
   syscall(SYS_futex, static_cast<void*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace Velmora::Platform
