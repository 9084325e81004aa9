#pragma once

// How long a waiter spins before it sleeps, learnt from how soon the waits at
// one place end. A hand-over to a thread that has not gone to sleep needs no
// wake-up call, and the thread runs on at once, where a sleep costs both
// sides tens of microseconds; but a spin that does not end in a hand-over
// only burns the core. So the spin follows the waits: when they end within
// the longest spin it grows to about twice their length, long enough to catch the next
// item when items come close together; when they end later it shrinks to
// nothing, and the waiter sleeps at once. A waiter whose spin was 0 still
// reports how long it waited, so the spin comes back when the items do.
//
// The longest spin is one setting of the process (SetLongest, kDefaultMaxNs
// unless a program sets another before its threads wait). A longer one lets
// waits that end later be caught, which cuts the latency of items that come
// far apart (a lone connection), and burns up to that long on every wait.
//
// Tuning: the longest spin bounds what one wait can burn when the load stops; the
// smoothing (a quarter of each new wait) lets a single long wait (an idle
// gap) cut the spin only by a quarter, and four short ones bring it back.
//
// Any thread; the state is one relaxed atomic word (a lost update between two
// waiters that record at once only delays the learning by one wait).

#include <atomic>
#include <cstdint>

namespace Velmora::Platform
{

class AdaptiveSpin
{
public:
   static constexpr std::int64_t kDefaultMaxNs = 50'000;
   static constexpr std::int64_t kLimitNs = 1'000'000;
   static constexpr std::int64_t kInitialNs = 10'000;

   // Any thread, best before the waits start: the longest spin of every place from now on,
   // 0 (never spin) to kLimitNs; other values throw std::invalid_argument. A place's learnt
   // spin is cut to it at once, and grows to it as the waits teach.
   static void SetLongest(std::int64_t ns);
   static std::int64_t Longest() noexcept { return s_longestNs.load(std::memory_order_relaxed); }

   AdaptiveSpin() = default;
   AdaptiveSpin(const AdaptiveSpin&) = delete;
   AdaptiveSpin& operator=(const AdaptiveSpin&) = delete;

   // Any thread: how long a wait that starts now spins, in nanoseconds (0: sleep at once).
   std::int64_t Budget() const noexcept
   {
      const std::int64_t spin = m_spinNs.load(std::memory_order_relaxed);
      const std::int64_t longest = Longest();
      return spin < longest ? spin : longest;
   }

   // Any thread: a wait here ended after `waitedNs` (spun or slept).
   void Record(std::int64_t waitedNs) noexcept;

   // Any thread: spins, with a pause between looks, until `done()` returns true (then true) or
   // `budgetNs` has passed since `startNs` (a Futex clock time; then false). Reads the clock
   // only every few looks.
   template <typename Done>
   static bool Spin(std::int64_t startNs, std::int64_t budgetNs, Done done);

private:
   inline static std::atomic<std::int64_t> s_longestNs{kDefaultMaxNs};

   std::atomic<std::int64_t> m_spinNs{kInitialNs};
};

} // namespace Velmora::Platform

#include <Platform/Sync/CpuRelax.h>
#include <Platform/Sync/Futex.h>

#include <sched.h>

template <typename Done>
bool Velmora::Platform::AdaptiveSpin::Spin(std::int64_t startNs, std::int64_t budgetNs, Done done)
{
   if (budgetNs <= 0)
   {
      return false;
   }
   constexpr int kLooksPerClockRead = 16;
   for (;;)
   {
      for (int look = 0; look < kLooksPerClockRead; ++look)
      {
         if (done())
         {
            return true;
         }
         CpuRelax();
      }
      if (Futex::Now() - startNs >= budgetNs)
      {
         return done();
      }
      // The thread this one waits for may be runnable on the same core: it goes first.
      sched_yield();
   }
}
