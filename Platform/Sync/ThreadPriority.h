#pragma once

// The calling thread's scheduling priority: on Linux its nice value, which
// belongs to the thread alone. Lowering it (a larger nice value) is always
// allowed; raising it needs CAP_SYS_NICE or room under RLIMIT_NICE, which an
// ordinary user and a service without capabilities lack. Any thread.

#include <cstdint>

namespace Velmora::Platform
{

// Changes the calling thread's nice value by `delta` (negative: a higher priority), within
// -20..19. Returns 0, or an error number (EPERM or EACCES when a raise is not allowed).
std::uint32_t ChangeCallingThreadNice(int delta) noexcept;

// Whether this process may raise a thread's priority: tries one step on the calling thread and
// undoes it.
bool MayRaiseThreadPriority() noexcept;

} // namespace Velmora::Platform
