#pragma once

// A recursive mutex: the owning thread may lock it again, and must unlock it
// as many times as it locked it. A FutexLock underneath (no spin, as a pthread
// mutex has none), with the owning thread and the depth beside it: an
// uncontended first lock and last unlock are one atomic operation each, a
// nested one none.

#include <Platform/Sync/FutexLock.h>

#include <atomic>
#include <cstdint>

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
      const void* const self = ThisThread();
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
      m_owner.store(nullptr, std::memory_order_relaxed);
      m_lock.unlock();
   }

   // Any thread: takes ownership only if that needs no waiting; true if taken.
   // Never blocks and never fails spuriously.
   bool TryLock()
   {
      const void* const self = ThisThread();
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
   // ever finds itself there: other threads write themselves or null.
   bool IsOwnedByThisThread() const
   {
      return m_owner.load(std::memory_order_relaxed) == ThisThread();
   }

private:
   void Own(const void* self)
   {
      m_owner.store(self, std::memory_order_relaxed);
      m_depth = 1;
   }

   // The calling thread, as the address of a thread-local object of its own: unique among the
   // threads alive (also in a forked child, unlike a thread id kept from before the fork), and
   // constant-initialised, so taking it needs no guard and no call.
   static const void* ThisThread()
   {
      static thread_local const char marker = 0;
      return &marker;
   }

   FutexLock m_lock;
   // The owning thread, null when free; written by the owner only.
   std::atomic<const void*> m_owner{nullptr};
   // Levels of ownership, touched by the owner only.
   std::uint32_t m_depth = 0;
};

} // namespace Velmora::Platform
