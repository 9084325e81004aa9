#pragma once

// A recursive mutex: the owning thread may lock it again, and must unlock it
// as many times as it locked it.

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

private:
   std::recursive_mutex m_mutex;
};

} // namespace Velmora::Platform
