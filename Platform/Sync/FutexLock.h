#pragma once

// A lock for short critical sections taken very often: an uncontended lock and unlock are one
// atomic operation each, without the bookkeeping of a pthread mutex. A thread that finds it
// held spins for `spins` pauses, if any, and then sleeps on the lock's own word. The sleep is
// no wait of the platform's (Futex.h): as on any mutex, a completion-queue consumer blocked here
// still counts as running. Not recursive; any thread may hold it, the holder unlocks it.

#include <atomic>
#include <cstdint>

namespace Velmora::Platform
{

class FutexLock
{
public:
   explicit FutexLock(int spins = 0) noexcept : m_spins(spins) {}
   FutexLock(const FutexLock&) = delete;
   FutexLock& operator=(const FutexLock&) = delete;

   void lock() noexcept
   {
      std::uint32_t state = kFree;
      if (!m_state.compare_exchange_strong(state, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed))
      {
         LockContended();
      }
   }

   bool try_lock() noexcept
   {
      std::uint32_t state = kFree;
      return m_state.compare_exchange_strong(state, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed);
   }

   void unlock() noexcept
   {
      if (m_state.exchange(kFree, std::memory_order_release) == kHeldWithSleepers)
      {
         WakeOne();
      }
   }

private:
   static constexpr std::uint32_t kFree = 0;
   static constexpr std::uint32_t kHeld = 1;
   // Held, and a thread may sleep on the word: the unlock wakes one.
   static constexpr std::uint32_t kHeldWithSleepers = 2;

   void LockContended() noexcept;
   void WakeOne() noexcept;

   std::atomic<std::uint32_t> m_state{kFree};
   static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
                 "the word is a futex");
   const int m_spins;
};

} // namespace Velmora::Platform
