#pragma once

// The lock of the object pool's shards.

#include <atomic>
#include <cstdint>

namespace Velmora::Socket
{

// A small mutual-exclusion lock for critical sections of a few pointer
// moves: it spins briefly before it sleeps, so a holder that is running
// costs a waiter no system call. Not recursive. Any thread.
class CPoolLock
{
public:
   CPoolLock() = default;
   CPoolLock(const CPoolLock&) = delete;
   CPoolLock& operator=(const CPoolLock&) = delete;

   void lock()
   {
      std::uint32_t expected = kFree;
      if (m_state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire))
      {
         return;
      }
      LockContended();
   }

   void unlock()
   {
      if (m_state.exchange(kFree, std::memory_order_release) == kContended)
      {
         m_state.notify_one();
      }
   }

private:
   static constexpr std::uint32_t kFree = 0;
   static constexpr std::uint32_t kLocked = 1;
   static constexpr std::uint32_t kContended = 2;

   void LockContended();

   std::atomic<std::uint32_t> m_state{kFree};
};

} // namespace Velmora::Socket
