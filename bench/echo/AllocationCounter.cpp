/*
 * Replaces the C allocator's entry points with versions that record each request and then pass it
 * to glibc. The hooks and the control methods meet only in file-level atomics and a fixed array of
 * stacks, so recording takes no lock. The order of use is Arm, the work to be measured, Disarm,
 * and then the readings.
 */
#include <bench/echo/AllocationCounter.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_COUNT_ALLOCATIONS 0
#else
#define VELMORA_COUNT_ALLOCATIONS 1
#endif

#if VELMORA_COUNT_ALLOCATIONS
#include <execinfo.h>
#endif

namespace Velmora::Bench
{

namespace
{

constexpr int kKeptStacks = 4096;
constexpr int kFramesPerStack = 24;

struct KeptStack
{
   void* frames[kFramesPerStack];
   int depth = 0;
};

std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<int> g_stackCount{0};
// A fixed array, because growing a container here would allocate from within the hook. With 8-byte
// pointers an entry takes 200 bytes, 800 KiB in all.
KeptStack g_stacks[kKeptStacks];

// Set while this thread is inside the hook itself (taking a stack may
// allocate the first time), so that nothing is counted twice.
thread_local bool t_inHook = false;

[[maybe_unused]] void Count(std::size_t size)
{
   if (!g_armed.load(std::memory_order_relaxed) || t_inHook)
   {
      return;
   }
   // An allocation made by backtrace re-enters Count on this thread and returns at the test above,
   // which also prevents endless recursion. Other threads have their own flag and go on counting.
   t_inHook = true;
   g_allocations.fetch_add(1, std::memory_order_relaxed);
   g_bytes.fetch_add(size, std::memory_order_relaxed);
#if VELMORA_COUNT_ALLOCATIONS
   // The increment gives each caller a slot of its own without a lock. It goes on past the end of
   // the array, so later allocations still count in the totals but leave no stack.
   const int slot = g_stackCount.fetch_add(1, std::memory_order_relaxed);
   if (slot < kKeptStacks)
   {
      g_stacks[slot].depth = backtrace(g_stacks[slot].frames, kFramesPerStack);
   }
#endif
   t_inHook = false;
}

} // namespace

bool AllocationCounter::Available()
{
   return VELMORA_COUNT_ALLOCATIONS != 0;
}

void AllocationCounter::Arm()
{
#if VELMORA_COUNT_ALLOCATIONS
   // The first backtrace loads the unwinder, which allocates: do it now.
   void* warm[4];
   backtrace(warm, 4);
#endif
   // The counts are cleared after the warm-up call, so its allocations do not show, and before the
   // flag is raised, so no newly counted allocation is wiped.
   g_allocations.store(0);
   g_bytes.store(0);
   g_stackCount.store(0);
   g_armed.store(true);
}

void AllocationCounter::Disarm()
{
   g_armed.store(false);
}

std::uint64_t AllocationCounter::Allocations()
{
   return g_allocations.load();
}

std::uint64_t AllocationCounter::Bytes()
{
   return g_bytes.load();
}

// Building the texts allocates, so a call made while armed would add to the counts it reports on.
std::vector<std::string> AllocationCounter::Stacks()
{
   std::vector<std::string> stacks;
#if VELMORA_COUNT_ALLOCATIONS
   // The slot counter may have passed the array: 5000 allocations leave 4096 stacks to read.
   const int count = std::min(g_stackCount.load(), kKeptStacks);
   for (int i = 0; i < count; ++i)
   {
      // The names come as one block from malloc, so a single free releases them all. On failure
      // the result is null and each frame is shown as "?".
      char** symbols = backtrace_symbols(g_stacks[i].frames, g_stacks[i].depth);
      std::string text;
      // Frame 0 is Count, 1 the replaced entry point.
      for (int frame = 2; frame < g_stacks[i].depth; ++frame)
      {
         text += "    ";
         text += symbols != nullptr ? symbols[frame] : "?";
         text += "\n";
      }
      std::free(symbols);
      stacks.push_back(text);
   }
#endif
   return stacks;
}

} // namespace Velmora::Bench

#if VELMORA_COUNT_ALLOCATIONS

// The C allocator's entry points, forwarding to glibc's own. operator new and
// the rest of the C++ run time allocate through these.
extern "C"
{
   void* __libc_malloc(std::size_t size);
   void* __libc_calloc(std::size_t count, std::size_t size);
   void* __libc_realloc(void* block, std::size_t size);
   void* __libc_memalign(std::size_t alignment, std::size_t size);
   void __libc_free(void* block);

   void* malloc(std::size_t size)
   {
      Velmora::Bench::Count(size);
      return __libc_malloc(size);
   }

   void* calloc(std::size_t count, std::size_t size)
   {
      Velmora::Bench::Count(count * size);
      return __libc_calloc(count, size);
   }

   void* realloc(void* block, std::size_t size)
   {
      // A resize counts as one allocation of the full new size: growing a block from 100 to 150
      // bytes adds 150, not 50.
      Velmora::Bench::Count(size);
      return __libc_realloc(block, size);
   }

   void* aligned_alloc(std::size_t alignment, std::size_t size)
   {
      Velmora::Bench::Count(size);
      return __libc_memalign(alignment, size);
   }

   void* memalign(std::size_t alignment, std::size_t size)
   {
      Velmora::Bench::Count(size);
      return __libc_memalign(alignment, size);
   }

   int posix_memalign(void** result, std::size_t alignment, std::size_t size)
   {
      Velmora::Bench::Count(size);
      void* block = __libc_memalign(alignment, size);
      if (block == nullptr)
      {
         // Failure is reported through the return value, and the caller's pointer is left as it
         // was.
         return 12; // ENOMEM
      }
      *result = block;
      return 0;
   }

   void free(void* block)
   {
      // Frees are not recorded, so the byte count is the total requested, not the memory in use.
      __libc_free(block);
   }
}

#endif
