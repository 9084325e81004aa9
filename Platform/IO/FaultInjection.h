#pragma once

// Fault injection for the socket layer's system calls; compiled only into the test programs
// (the PlatformFaultInjection objects, which define VELMORA_FAULT_INJECTION), never into the
// library that programs link or that is installed. Every receive, send and accept of
// OverlappedSocket and BlockingSocket passes through these rules first (see
// Platform/IO/SocketCalls.h), whichever thread makes the call: the one that posts the operation,
// or a completion-queue consumer that runs it on a readiness event.
//
// A rule matches the next call of its kind on the given fd (or on any fd with kAnyFd). "Fail"
// and "Short" rules are used up by the first call they match; a hold lasts until released.
// All functions: any thread; rules are process-wide, so tests that arm them run one at a time.

#if defined(VELMORA_FAULT_INJECTION)

#include <chrono>
#include <cstdint>

namespace Velmora::Platform::FaultInjection
{

enum class Call
{
   Receive, // recv, including the readability test of a zero-byte receive
   Send,
   Accept,
};

inline constexpr int kAnyFd = -1;

// The next matching call fails with `error` (an errno value, e.g. ECONNRESET, EMFILE).
void FailNext(Call call, int error, int fd = kAnyFd);

// The next matching receive or send moves at most `bytes` bytes (a short read or write).
void ShortNext(Call call, std::uint32_t bytes, int fd = kAnyFd);

// Every receive or send on `fd` behaves as if the socket had no data or no room (EAGAIN),
// so operations stay pending until ReleaseHeld(fd); then they run as on a readiness event.
void Hold(Call call, int fd);
void ReleaseHeld(Call call, int fd);

// Waits until the hold on `fd` has turned a call away, so that an operation posted by another
// thread is known to be pending, not yet to be posted; false if that did not happen in time
// (or there is no such hold). A hold released before its operation was posted hides nothing:
// the operation then runs its call at once, and any failure armed for it is refused at once.
bool WaitUntilHolding(Call call, int fd, std::chrono::milliseconds timeout);

// Number of calls that a rule has changed so far (fail, short or held).
std::uint32_t InjectedCount();

// Removes every rule and releases every hold.
void Reset();

} // namespace Velmora::Platform::FaultInjection

#endif
