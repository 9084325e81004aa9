#pragma once

// The futex calls under events, threads and the completion queue (internal to
// Platform/). Deadlines are absolute CLOCK_MONOTONIC times in nanoseconds.
// A thread may install an observer that these waits tell when it is about to
// sleep and when it is back (a completion queue uses it to stop counting a
// sleeping consumer as running, so that another consumer may take over).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Velmora::Platform::Futex
{

inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// Told by the waits below, on the waiting thread, around every sleep. Both
// calls may take locks of the observer's own; neither may wait in this file's
// waits itself (a wait inside them is not observed).
struct WaitObserver
{
   void (*sleeps)() noexcept;
   void (*wakes)() noexcept;
};

// The calling thread: `observer` (static storage; null for none) is told of
// its sleeps from now on.
void ObserveWaits(const WaitObserver* observer) noexcept;

// The monotonic clock now.
std::int64_t Now() noexcept;

// The deadline timeoutMs from now; kNoDeadline for a negative timeout.
std::int64_t DeadlineAfter(std::int64_t timeoutMs) noexcept;

// Sleeps while word == expected until woken or the deadline passes. Returns 0
// (woken, the value differed, or a spurious wake-up: the caller re-checks),
// or ETIMEDOUT.
int WaitUntil(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t deadline,
              bool shared) noexcept;

// One word of a multiple wait.
struct WaitEntry
{
   const std::atomic<std::uint32_t>* word;
   std::uint32_t expected;
   bool shared;
};

// Sleeps while every word equals its expected value, until one of them is
// woken or the deadline passes. Returns 0 or ETIMEDOUT as WaitUntil.
int WaitAnyUntil(const WaitEntry* entries, std::size_t count, std::int64_t deadline) noexcept;

// Wakes up to `count` sleepers on word. Returns 0 or an error number.
int Wake(const std::atomic<std::uint32_t>& word, int count, bool shared) noexcept;

} // namespace Velmora::Platform::Futex
