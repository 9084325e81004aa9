#pragma once

// A recursive mutex: the owning thread may lock it again, and must unlock it
// as many times as it locked it.

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace Velmora::Platform
{

class RecursiveMutex
{
public:
   RecursiveMutex() = default;

   RecursiveMutex(const RecursiveMutex&) = delete;
   RecursiveMutex& operator=(const RecursiveMutex&) = delete;

   // Any thread: blocks until the calling thread owns the mutex.
   void Lock() { m_mutex.lock(); }

   // The owning thread only: gives back one level of ownership.
   void Unlock() { m_mutex.unlock(); }

   // Any thread: takes ownership only if that needs no waiting; true if taken.
   // Never blocks (the pthread implementation does not fail spuriously).
   bool TryLock() { return m_mutex.try_lock(); }

   // Any thread: whether the calling thread owns the mutex. glibc's mutex
   // keeps its owner's thread id while it is locked; a few instructions,
   // against a lock and an unlock.
   bool IsOwnedByThisThread() { return m_mutex.native_handle()->__data.__owner == ThisThreadId(); }

private:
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

private:
   std::recursive_mutex m_mutex;
};

} // namespace Velmora::Platform
