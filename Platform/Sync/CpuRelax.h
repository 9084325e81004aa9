#pragma once

// One step of a spin-wait: tells the processor that the thread is only
// polling a word another thread will change, so that it yields the core's
// shared resources to its sibling and leaves the loop without a memory-order
// stall when the word changes. Empty on processors other than x86. Any
// thread; no state.

namespace Velmora::Platform
{

inline void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
   __builtin_ia32_pause();
#endif
}

} // namespace Velmora::Platform
