#include <Platform/Wait.h>

#include <Platform/Error.h>
#include <Platform/Futex.h>

#include <cerrno>
#include <limits>

namespace Velmora::Platform
{

namespace
{

constexpr std::uint32_t kSignalled = 1;
constexpr std::uint32_t kGeneration = 2;

// A sleep on a shared word is capped, so that a setter that died between its
// store and its wake-up delays a waiter by at most this much.
constexpr std::int64_t kSharedSleepCap = 1'000'000'000;

bool Released(std::uint32_t start, std::uint32_t now)
{
   // Signalled now, or a Set or Pulse started a new generation since the
   // waiter began: either way it was waiting when the event fired.
   return (now & kSignalled) != 0 || (now | kSignalled) != (start | kSignalled);
}

std::uint32_t WakeAll(const EventWord& word, bool shared)
{
   // seq_cst on both sides: either the waiter sees the new state before it
   // sleeps, or this load sees its registration.
   if (word.waiters.load(std::memory_order_seq_cst) == 0)
   {
      return 0;
   }
   return static_cast<std::uint32_t>(
       Futex::Wake(word.state, std::numeric_limits<int>::max(), shared));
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
   std::uint32_t state = m_word->state.load(std::memory_order_relaxed);
   do
   {
      if ((state & kSignalled) != 0)
      {
         return 0;
      }
   } while (!m_word->state.compare_exchange_weak(state, (state + kGeneration) | kSignalled,
                                                 std::memory_order_seq_cst));
   return WakeAll(*m_word, m_shared);
}

std::uint32_t EventRef::Reset() const noexcept
{
   m_word->state.fetch_and(~kSignalled, std::memory_order_seq_cst);
   return 0;
}

std::uint32_t EventRef::Pulse() const noexcept
{
   std::uint32_t state = m_word->state.load(std::memory_order_relaxed);
   while (!m_word->state.compare_exchange_weak(state, (state + kGeneration) & ~kSignalled,
                                               std::memory_order_seq_cst))
   {
   }
   return WakeAll(*m_word, m_shared);
}

bool EventRef::IsSet() const noexcept
{
   return (m_word->state.load(std::memory_order_acquire) & kSignalled) != 0;
}

std::uint32_t EventRef::Wait(std::int64_t timeoutMs) const noexcept
{
   return WaitAny(std::span<const EventRef>(this, 1), timeoutMs);
}

std::uint32_t WaitAny(std::span<const EventRef> events, std::int64_t timeoutMs) noexcept
{
   const std::size_t count = events.size();
   if (count == 0 || count > kMaxWaitEvents)
   {
      SetLastError(EINVAL);
      return kWAIT_FAILED;
   }
   Futex::WaitEntry entries[kMaxWaitEvents];
   bool anyShared = false;
   for (std::size_t i = 0; i < count; ++i)
   {
      if (!events[i])
      {
         SetLastError(EINVAL);
         return kWAIT_FAILED;
      }
      const std::uint32_t state = events[i].Word()->state.load(std::memory_order_acquire);
      if ((state & kSignalled) != 0)
      {
         return kWAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
      }
      entries[i] = {&events[i].Word()->state, state, events[i].IsShared()};
      anyShared = anyShared || events[i].IsShared();
   }
   if (timeoutMs == 0)
   {
      return kWAIT_TIMEOUT;
   }

   const std::int64_t deadline = Futex::DeadlineAfter(timeoutMs);
   for (std::size_t i = 0; i < count; ++i)
   {
      events[i].Word()->waiters.fetch_add(1, std::memory_order_seq_cst);
   }
   std::uint32_t result = kWAIT_TIMEOUT;
   for (;;)
   {
      bool released = false;
      for (std::size_t i = 0; i < count && !released; ++i)
      {
         if (Released(entries[i].expected, events[i].Word()->state.load(std::memory_order_seq_cst)))
         {
            result = kWAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
            released = true;
         }
      }
      if (released)
      {
         break;
      }
      const std::int64_t limit = SleepLimit(deadline, anyShared);
      if (Futex::WaitAnyUntil(entries, count, limit) == ETIMEDOUT && limit == deadline)
      {
         // One last look: a wake-up may have raced with the time-out.
         for (std::size_t i = 0; i < count && result == kWAIT_TIMEOUT; ++i)
         {
            if (Released(entries[i].expected,
                         events[i].Word()->state.load(std::memory_order_seq_cst)))
            {
               result = kWAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
            }
         }
         break;
      }
   }
   for (std::size_t i = 0; i < count; ++i)
   {
      events[i].Word()->waiters.fetch_sub(1, std::memory_order_seq_cst);
   }
   return result;
}

} // namespace Velmora::Platform
