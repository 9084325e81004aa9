/*
 * Sleeps and wakes threads on 32-bit atomic words through raw futex system calls, with time limits
 * kept as absolute monotonic nanoseconds. A wait first turns its deadline into a kernel time-out,
 * giving up at once if it has passed, then sleeps inside a wrapper that tells the thread's
 * observer and restores errno. Results other than a time-out are folded into 0, so callers must
 * re-check their word in a loop.
 */
#include <Platform/Sync/Futex.h>

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Velmora::Platform::Futex
{

namespace
{

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

thread_local constinit const WaitObserver* t_observer = nullptr;

timespec ToTimespec(std::int64_t time)
{
   timespec ts{};
   ts.tv_sec = static_cast<time_t>(time / kNanosPerSecond);
   ts.tv_nsec = static_cast<long>(time % kNanosPerSecond);
   return ts;
}

void* Address(const std::atomic<std::uint32_t>& word)
{
   // The kernel compares the raw 32 bits at this address, so the atomic must hold nothing besides
   // its value.
   static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
   return const_cast<std::atomic<std::uint32_t>*>(&word);
}

// The absolute time-out of a sleep until `deadline`, in `ts`, or null for no
// deadline; false when the deadline has passed already.
bool ToTimeout(std::int64_t deadline, timespec& ts, const timespec*& timeout) noexcept
{
   timeout = nullptr;
   if (deadline == kNoDeadline)
   {
      return true;
   }
   if (deadline <= Now())
   {
      return false;
   }
   ts = ToTimespec(deadline);
   // Points into the caller's ts, which must therefore outlive the system call.
   timeout = &ts;
   return true;
}

// Runs the sleeping system call `sleep`, told to the thread's observer, and
// returns its errno (0 when it succeeded). A wait that ends normally leaves
// the caller's last error alone.
template <typename Sleep> int SleepKeepingError(Sleep sleep) noexcept
{
   const int saved = errno;
   const WaitObserver* const observer = t_observer;
   if (observer != nullptr)
   {
      observer->sleeps();
   }
   const long result = sleep();
   // Read before wakes() runs, as the observer's own calls may change errno.
   const int error = result == -1 ? errno : 0;
   if (observer != nullptr)
   {
      observer->wakes();
   }
   errno = saved;
   return error;
}

} // namespace

void ObserveWaits(const WaitObserver* observer) noexcept
{
   t_observer = observer;
}

std::int64_t Now() noexcept
{
   timespec ts{};
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

std::int64_t DeadlineAfter(std::int64_t timeoutMs) noexcept
{
   if (timeoutMs < 0)
   {
      return kNoDeadline;
   }
   // Half the range leaves room to add Now() without overflow: the cap is 4,611,686,018,427 ms,
   // about 146 years.
   constexpr std::int64_t kMaxMs = kNoDeadline / 1'000'000 / 2;
   return Now() + (timeoutMs > kMaxMs ? kMaxMs : timeoutMs) * 1'000'000;
}

int WaitUntil(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t deadline,
              bool shared) noexcept
{
   // The bitset form takes an absolute time-out, where plain FUTEX_WAIT takes a relative one. The
   // private flag must match the waker's, or the wake misses this sleeper.
   const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
   timespec ts{};
   const timespec* timeout = nullptr;
   if (!ToTimeout(deadline, ts, timeout))
   {
      return ETIMEDOUT;
   }
   const int error = SleepKeepingError(
       [&]
       {
          return syscall(SYS_futex, Address(word), op, expected, timeout, nullptr,
                         FUTEX_BITSET_MATCH_ANY);
       });
   // A changed word (EAGAIN) and an interrupting signal (EINTR) both come back as 0.
   return error == ETIMEDOUT ? ETIMEDOUT : 0;
}

int WaitAnyUntil(const WaitEntry* entries, std::size_t count, std::int64_t deadline) noexcept
{
   if (count == 1)
   {
      return WaitUntil(*entries[0].word, entries[0].expected, deadline, entries[0].shared);
   }
   constexpr std::size_t kMax = FUTEX_WAITV_MAX;
   futex_waitv waiters[kMax] = {};
   if (count > kMax)
   {
      count = kMax;
   }
   for (std::size_t i = 0; i < count; ++i)
   {
      waiters[i].val = entries[i].expected;
      waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(Address(*entries[i].word));
      waiters[i].flags = FUTEX_32 | (entries[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
   }
   timespec ts{};
   const timespec* timeout = nullptr;
   if (!ToTimeout(deadline, ts, timeout))
   {
      return ETIMEDOUT;
   }
   const int error = SleepKeepingError(
       [&] { return syscall(SYS_futex_waitv, waiters, count, 0, timeout, CLOCK_MONOTONIC); });
   if (error == ENOSYS)
   {
      // Kernels before 5.16: sleep on the first word in short slices, so the
      // caller's re-check sees the others soon enough.
      const std::int64_t slice = Now() + 10'000'000;
      // A slice that runs out early is no time-out: with the deadline 1 s away, 10 ms pass and 0
      // is returned; with it 4 ms away, the wait ends there with ETIMEDOUT.
      return WaitUntil(*entries[0].word, entries[0].expected, slice < deadline ? slice : deadline,
                       entries[0].shared) == ETIMEDOUT &&
                     slice >= deadline
                 ? ETIMEDOUT
                 : 0;
   }
   return error == ETIMEDOUT ? ETIMEDOUT : 0;
}

int Wake(const std::atomic<std::uint32_t>& word, int count, bool shared) noexcept
{
   const int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
   const int saved = errno;
   const long result = syscall(SYS_futex, Address(word), op, count, nullptr, nullptr, 0);
   // A successful call yields the number of threads woken, which is dropped, so 0 also covers
   // nobody sleeping.
   const int error = result == -1 ? errno : 0;
   errno = saved;
   return error;
}

} // namespace Velmora::Platform::Futex
