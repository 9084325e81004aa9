#pragma once

// A recursive mutex: the owning thread may lock it again, and must unlock it
// as many times as it locked it. A FutexLock underneath (no spin, as a pthread
// mutex has none), with the owner's thread id and the depth beside it: an
// uncontended first lock and last unlock are one atomic operation each, a
// nested one none.

#include <Platform/Sync/FutexLock.h>

#include <atomic>
#include <cstdint>

#include <sys/types.h>
#include <unistd.h>

namespace Velmora::Platform
{

class RecursiveMutex
{
public:
   RecursiveMutex() = default;

   RecursiveMutex(const RecursiveMutex&) = delete;
   RecursiveMutex& operator=(const RecursiveMutex&) = delete;

   // Any thread: blocks until the calling thread owns the mutex.
   void Lock()
   {
      const pid_t self = ThisThreadId();
      if (m_owner.load(std::memory_order_relaxed) == self)
      {
         ++m_depth;
         return;
      }
      m_lock.lock();
      Own(self);
   }

   // The owning thread only: gives back one level of ownership.
   void Unlock()
   {
      if (--m_depth != 0)
      {
         return;
      }
      m_owner.store(0, std::memory_order_relaxed);
      m_lock.unlock();
   }

   // Any thread: takes ownership only if that needs no waiting; true if taken.
   // Never blocks and never fails spuriously.
   bool TryLock()
   {
      const pid_t self = ThisThreadId();
      if (m_owner.load(std::memory_order_relaxed) == self)
      {
         ++m_depth;
         return true;
      }
      if (!m_lock.try_lock())
      {
         return false;
      }
      Own(self);
      return true;
   }

   // Any thread: whether the calling thread owns the mutex. Only the owner
   // ever finds its own id there: other threads write theirs or 0.
   bool IsOwnedByThisThread() const
   {
      return m_owner.load(std::memory_order_relaxed) == ThisThreadId();
   }

private:
   void Own(pid_t self)
   {
      m_owner.store(self, std::memory_order_relaxed);
      m_depth = 1;
   }

   static pid_t ThisThreadId()
   {
      // Constant-initialised, so reading it needs no guard.
      static thread_local pid_t id = 0;
      if (id == 0)
      {
         id = ::gettid();
      }
      return id;
   }

   FutexLock m_lock;
   // The owning thread's id, 0 when free; written by the owner only.
   std::atomic<pid_t> m_owner{0};
   // Levels of ownership, touched by the owner only.
   std::uint32_t m_depth = 0;
};

} // namespace Velmora::Platform
