#include <Platform/Sync/Wait.h>

#include <Platform/Sync/AdaptiveSpin.h>
#include <Platform/Sync/CpuRelax.h>
#include <Platform/Sync/Futex.h>
#include <Platform/System/Error.h>

#include <cerrno>
#include <limits>

namespace Velmora::Platform
{

namespace
{

// The state word: bit 0 "signalled", bit 1 "someone may sleep on it", the
// rest a generation count that Set and Pulse advance (clearing bit 1, as they
// wake every sleeper).
constexpr std::uint32_t kSignalled = 1;
constexpr std::uint32_t kSleepers = 2;
constexpr std::uint32_t kFlags = kSignalled | kSleepers;
constexpr std::uint32_t kGeneration = 4;

// A sleep on a shared word is capped, so that a setter that died between its
// store and its wake-up delays a waiter by at most this much.
constexpr std::int64_t kSharedSleepCap = 1'000'000'000;

bool Released(std::uint32_t start, std::uint32_t now)
{
   // Signalled now, or a Set or Pulse started a new generation since the
   // waiter began: either way it was waiting when the event fired.
   return (now & kSignalled) != 0 || (now & ~kFlags) != (start & ~kFlags);
}

// Advances the generation to a state with `signalled`, and wakes the
// sleepers if there may be any. After the exchange the word is not touched
// again: a released waiter may destroy the event at once, and a wake-up
// system call on memory that is gone is harmless.
std::uint32_t Advance(EventWord& word, bool shared, bool signalled)
{
   std::uint32_t state = word.state.load(std::memory_order_relaxed);
   std::uint32_t next = 0;
   do
   {
      if (signalled && (state & kSignalled) != 0)
      {
         return 0;
      }
      next = ((state & ~kFlags) + kGeneration) | (signalled ? kSignalled : 0);
   } while (!word.state.compare_exchange_weak(state, next, std::memory_order_seq_cst));
   if ((state & kSleepers) == 0)
   {
      return 0;
   }
   return static_cast<std::uint32_t>(
       Futex::Wake(word.state, std::numeric_limits<int>::max(), shared));
}

// Marks the word as slept on; false if the event fired meanwhile (then no
// sleep is needed). `expected` becomes the value to sleep on.
bool MarkSleeper(EventWord& word, std::uint32_t start, std::uint32_t& expected)
{
   std::uint32_t state = word.state.load(std::memory_order_seq_cst);
   for (;;)
   {
      if (Released(start, state))
      {
         return false;
      }
      if ((state & kSleepers) != 0 ||
          word.state.compare_exchange_weak(state, state | kSleepers, std::memory_order_seq_cst))
      {
         expected = state | kSleepers;
         return true;
      }
   }
}

std::int64_t SleepLimit(std::int64_t deadline, bool anyShared)
{
   if (!anyShared)
   {
      return deadline;
   }
   const std::int64_t capped = Futex::Now() + kSharedSleepCap;
   return capped < deadline ? capped : deadline;
}

} // namespace

std::uint32_t EventRef::Set() const noexcept
{
   return Advance(*m_word, m_shared, true);
}

std::uint32_t EventRef::Reset() const noexcept
{
   m_word->state.fetch_and(~kSignalled, std::memory_order_seq_cst);
   return 0;
}

std::uint32_t EventRef::Pulse() const noexcept
{
   return Advance(*m_word, m_shared, false);
}

bool EventRef::IsSet() const noexcept
{
   return (m_word->state.load(std::memory_order_acquire) & kSignalled) != 0;
}

std::uint32_t EventRef::Wait(std::int64_t timeoutMs) const noexcept
{
   return WaitAny(std::span<const EventRef>(this, 1), timeoutMs);
}

namespace
{

using Events = std::span<const EventRef>;

// The state of each event at the start of a wait, in `start`: kWAIT_OBJECT_0 + i for the first
// one signalled already, kWAIT_FAILED (EINVAL) for a null reference, otherwise kWAIT_TIMEOUT
// (go on waiting).
std::uint32_t TakeStart(Events events, std::uint32_t* start)
{
   for (std::size_t i = 0; i < events.size(); ++i)
   {
      if (!events[i])
      {
         SetLastError(EINVAL);
         return kWAIT_FAILED;
      }
      start[i] = events[i].Word()->state.load(std::memory_order_acquire);
      if ((start[i] & kSignalled) != 0)
      {
         return kWAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
      }
   }
   return kWAIT_TIMEOUT;
}

// The first event released since `start` (kWAIT_OBJECT_0 + index), or kWAIT_TIMEOUT.
std::uint32_t FirstReleased(Events events, const std::uint32_t* start, std::memory_order order)
{
   for (std::size_t i = 0; i < events.size(); ++i)
   {
      if (Released(start[i], events[i].Word()->state.load(order)))
      {
         return kWAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
      }
   }
   return kWAIT_TIMEOUT;
}

// A few microseconds of spinning before a sleep: a hand-over between two busy threads then
// needs no sleep and no wake-up. The first event released, or kWAIT_TIMEOUT.
std::uint32_t Spin(Events events, const std::uint32_t* start)
{
   constexpr int kSpins = 200;
   for (int spin = 0; spin < kSpins; ++spin)
   {
      const std::uint32_t result = FirstReleased(events, start, std::memory_order_acquire);
      if (result != kWAIT_TIMEOUT)
      {
         return result;
      }
      CpuRelax();
   }
   return kWAIT_TIMEOUT;
}

// The same, for as long as `budgetNs` from `began` (0: not at all).
std::uint32_t Spin(Events events, const std::uint32_t* start, std::int64_t began,
                   std::int64_t budgetNs)
{
   std::uint32_t result = kWAIT_TIMEOUT;
   AdaptiveSpin::Spin(began, budgetNs,
                      [&]
                      {
                         result = FirstReleased(events, start, std::memory_order_acquire);
                         return result != kWAIT_TIMEOUT;
                      });
   return result;
}

// Marks every event as slept on and fills in the futex entries to sleep on; the first event
// released meanwhile, or kWAIT_TIMEOUT when the caller should sleep.
std::uint32_t MarkSleepers(Events events, const std::uint32_t* start, Futex::WaitEntry* entries)
{
   for (std::size_t i = 0; i < events.size(); ++i)
   {
      std::uint32_t expected = 0;
      if (!MarkSleeper(*events[i].Word(), start[i], expected))
      {
         return kWAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
      }
      entries[i] = {&events[i].Word()->state, expected, events[i].IsShared()};
   }
   return kWAIT_TIMEOUT;
}

// Sleeps until an event is released or the deadline passes; the result of WaitAny.
std::uint32_t Sleep(Events events, const std::uint32_t* start, std::int64_t deadline,
                    bool anyShared)
{
   Futex::WaitEntry entries[kMaxWaitEvents];
   for (;;)
   {
      const std::uint32_t released = MarkSleepers(events, start, entries);
      if (released != kWAIT_TIMEOUT)
      {
         return released;
      }
      const std::int64_t limit = SleepLimit(deadline, anyShared);
      if (Futex::WaitAnyUntil(entries, events.size(), limit) == ETIMEDOUT && limit == deadline)
      {
         // One last look: a wake-up may have raced with the time-out.
         return FirstReleased(events, start, std::memory_order_seq_cst);
      }
   }
}

// Counts the caller in or out of each event's waiters, for observers only (tests see that a
// thread is blocked); the setters do not read it.
void CountWaiter(Events events, bool in)
{
   for (const EventRef& event : events)
   {
      if (in)
      {
         event.Word()->waiters.fetch_add(1, std::memory_order_seq_cst);
      }
      else
      {
         event.Word()->waiters.fetch_sub(1, std::memory_order_seq_cst);
      }
   }
}

// WaitAny, spinning as `spin` says, or a fixed few microseconds without one.
std::uint32_t Wait(Events events, std::int64_t timeoutMs, AdaptiveSpin* spin) noexcept
{
   if (events.empty() || events.size() > kMaxWaitEvents)
   {
      SetLastError(EINVAL);
      return kWAIT_FAILED;
   }
   std::uint32_t start[kMaxWaitEvents];
   const std::uint32_t now = TakeStart(events, start);
   if (now != kWAIT_TIMEOUT || timeoutMs == 0)
   {
      return now;
   }
   const std::int64_t deadline = Futex::DeadlineAfter(timeoutMs);
   const std::int64_t began = spin != nullptr ? Futex::Now() : 0;
   const std::uint32_t spun =
       spin != nullptr ? Spin(events, start, began, spin->Budget()) : Spin(events, start);
   if (spun != kWAIT_TIMEOUT)
   {
      if (spin != nullptr)
      {
         spin->Record(Futex::Now() - began);
      }
      return spun;
   }
   bool anyShared = false;
   for (const EventRef& event : events)
   {
      anyShared = anyShared || event.IsShared();
   }
   CountWaiter(events, true);
   const std::uint32_t result = Sleep(events, start, deadline, anyShared);
   CountWaiter(events, false);
   if (spin != nullptr)
   {
      spin->Record(Futex::Now() - began);
   }
   return result;
}

} // namespace

std::uint32_t WaitAny(std::span<const EventRef> events, std::int64_t timeoutMs) noexcept
{
   return Wait(events, timeoutMs, nullptr);
}

std::uint32_t WaitAny(std::span<const EventRef> events, std::int64_t timeoutMs,
                      AdaptiveSpin& spin) noexcept
{
   return Wait(events, timeoutMs, &spin);
}

} // namespace Velmora::Platform
