#pragma once

// Waitable event words and the wait on several of them at once.
//
// An event is one 32-bit futex word: bit 0 is "signalled", bit 1 "a waiter
// may sleep on it" (so that signalling an event nobody sleeps on makes no
// system call), the other bits count generations. Set and Pulse start a new
// generation, so a thread that was blocked when they happened is released
// even if the event is unsignalled again before it runs (Pulse releases
// exactly the threads blocked at that moment and leaves the event
// unsignalled). After their store, Set and Pulse touch the event's memory no
// more, so a released waiter may destroy the event at once. A second word
// counts the threads inside a wait, for observers such as tests.
//
// The words of an unnamed event live in process memory (private futex); those
// of a named event live in a shared memory segment (shared futex) - EventRef
// records which, so that one wait can mix both kinds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Velmora::Platform
{

// The memory of one event. Plain data, valid in shared memory when zeroed.
struct EventWord
{
   std::atomic<std::uint32_t> state{0};   // signalled, sleepers, generation
   std::atomic<std::uint32_t> waiters{0}; // threads inside a wait (observers only)
};

// A non-owning reference to an event word; what CEvent::GetEvent() hands out
// for WaitAny. Copyable; valid while the event that owns the word lives.
class EventRef
{
public:
   EventRef() = default;
   EventRef(EventWord& word, bool shared) noexcept : m_word(&word), m_shared(shared) {}

   // Any thread: signals the event and releases every waiter. Returns 0, or an
   // error number if the wake-up failed (the state is changed regardless).
   std::uint32_t Set() const noexcept;

   // Any thread: unsignals the event. Returns 0.
   std::uint32_t Reset() const noexcept;

   // Any thread: releases the threads blocked at this moment and leaves the
   // event unsignalled. Returns 0, or an error number if the wake-up failed.
   std::uint32_t Pulse() const noexcept;

   // Any thread: waits up to timeoutMs (negative: no limit) for the event.
   // Returns kWAIT_OBJECT_0 if it was signalled (a signalled event stays
   // signalled), kWAIT_TIMEOUT, or kWAIT_FAILED with the last error set.
   std::uint32_t Wait(std::int64_t timeoutMs) const noexcept;

   // Any thread: true if the event is signalled now.
   bool IsSet() const noexcept;

   EventWord* Word() const noexcept { return m_word; }
   bool IsShared() const noexcept { return m_shared; }
   explicit operator bool() const noexcept { return m_word != nullptr; }

private:
   EventWord* m_word = nullptr;
   bool m_shared = false;
};

// The most events one WaitAny may wait on.
inline constexpr std::size_t kMaxWaitEvents = 64;

// Any thread: waits up to timeoutMs (negative: no limit) until one of the
// events is signalled, or was set or pulsed while this call was blocked.
// Returns the lowest index among those (kWAIT_OBJECT_0 + index), kWAIT_TIMEOUT,
// or kWAIT_FAILED with the last error set (EINVAL for an empty list, a null
// reference or more than kMaxWaitEvents events).
std::uint32_t WaitAny(std::span<const EventRef> events, std::int64_t timeoutMs) noexcept;

class AdaptiveSpin;

// WaitAny whose spin before it sleeps follows `spin` (the waits of one place, see
// AdaptiveSpin) instead of the fixed few microseconds, and is recorded there.
std::uint32_t WaitAny(std::span<const EventRef> events, std::int64_t timeoutMs,
                      AdaptiveSpin& spin) noexcept;

} // namespace Velmora::Platform
