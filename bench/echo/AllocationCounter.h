#pragma once

// Counts every heap allocation of the process (malloc and friends, and with
// them operator new) while armed, and keeps the call stacks of the first few,
// so that a steady-state run can show what, if anything, allocates.
//
// The counting replaces the C allocator's entry points, which the sanitizers
// also replace: under ASan or TSan the counter is compiled out and
// `Available()` is false.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Bench
{

class AllocationCounter
{
public:
   // False when the allocator could not be replaced (sanitizer builds).
   static bool Available();

   // Any thread: starts (or stops) counting; Arm clears the counts and the
   // stacks kept so far.
   static void Arm();
   static void Disarm();

   // Any thread, best read after Disarm.
   static std::uint64_t Allocations();
   static std::uint64_t Bytes();

   // After Disarm: the symbolised call stacks of the first allocations made
   // while armed (at most a few thousand), one text per allocation.
   static std::vector<std::string> Stacks();
};

} // namespace Velmora::Bench
