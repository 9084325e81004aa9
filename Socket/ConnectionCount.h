#pragma once

// The connections a server has announced and the ones whose socket has gone
// back to its allocator, with a wait for the two to meet: what an orderly
// shutdown waits on instead of polling the allocator. A server counts each
// connection from its announcing hook and each socket once its ReleaseSocket
// has handed it back to the allocator (ReleasedAfter): counted from the
// release hook, which comes just before, a shutdown could destroy the
// allocator while the releasing thread is still on its way into it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Velmora::Socket
{

// Any thread; no lock of the framework's is taken, so the counting hooks may
// run with any of them held.
class CConnectionCount
{
public:
   // The announcing hook: one more connection.
   void Established() { m_established.fetch_add(1); }

   // The release hook: one more socket given back.
   void Released()
   {
      // Under the mutex, so that a waiter cannot miss the notification
      // between its check and its sleep; notified under it too, since a
      // waiter that sees the last release may destroy this object (the
      // server around it) as soon as it has the mutex.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released.fetch_add(1);
      m_changed.notify_all();
   }

   // The manager's ReleaseSocket: `release` (the base's ReleaseSocket, which
   // raises the release hook and gives the socket to its allocator), then
   // Released, also when `release` threw. The count is the last step: a
   // waiter may destroy the manager, the allocator and this object as soon as
   // it sees it.
   template <class Release> void ReleasedAfter(Release&& release)
   {
      try
      {
         release();
      }
      catch (...)
      {
         Released();
         throw;
      }
      Released();
   }

   std::uint32_t EstablishedCount() const { return m_established.load(); }
   std::uint32_t ReleasedCount() const { return m_released.load(); }

   // Waits up to `milliseconds` until every announced connection has been
   // released; true if it happened.
   bool WaitForAllReleased(std::uint32_t milliseconds)
   {
      std::unique_lock<std::mutex> lock(m_mutex);
      return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return m_released.load() >= m_established.load(); });
   }

   // Waits up to `milliseconds` until `count` sockets have been released;
   // true if it happened.
   bool WaitForReleased(std::uint32_t count, std::uint32_t milliseconds)
   {
      std::unique_lock<std::mutex> lock(m_mutex);
      return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return m_released.load() >= count; });
   }

private:
   std::atomic<std::uint32_t> m_established{0};
   std::atomic<std::uint32_t> m_released{0};
   std::mutex m_mutex;
   std::condition_variable m_changed;
};

} // namespace Velmora::Socket
