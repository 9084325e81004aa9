// Steady-state I/O allocates nothing beyond the pools: once the buffer pool,
// the in-order list and the completion port have reached their working size,
// handing buffers out, putting them back in order and moving packets through
// the I/O pool take no memory from the heap. Every allocation of the process
// is counted while a measured stretch runs.

#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Socket/InOrderBufferList.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace
{
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
// The number of allocations still to be refused.
std::atomic<int> g_refusals{0};

void* CountedAllocate(std::size_t size)
{
   if (g_counting.load(std::memory_order_relaxed))
   {
      g_allocations.fetch_add(1, std::memory_order_relaxed);
   }
   for (int refusals = g_refusals.load(); refusals > 0;)
   {
      if (g_refusals.compare_exchange_weak(refusals, refusals - 1))
      {
         throw std::bad_alloc();
      }
   }
   if (void* block = std::malloc(size == 0 ? 1 : size))
   {
      return block;
   }
   throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size)
{
   return CountedAllocate(size);
}
void* operator new[](std::size_t size)
{
   return CountedAllocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
   try
   {
      return CountedAllocate(size);
   }
   catch (...)
   {
      return nullptr;
   }
}
void operator delete(void* block) noexcept
{
   std::free(block);
}
void operator delete[](void* block) noexcept
{
   std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
   std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
   std::free(block);
}

namespace
{

using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
using Velmora::Socket::CInOrderBufferList;
using Velmora::Socket::CIOPool;
using Velmora::Socket::IIOCompletionHandler;

// Counts the allocations made while it lives.
class AllocationCount
{
public:
   AllocationCount()
   {
      g_allocations = 0;
      g_counting = true;
   }
   ~AllocationCount() { g_counting = false; }
   long Value() const { return g_allocations.load(); }
};

TEST(SteadyState, PooledBuffersComeFromThePool)
{
   // Nine out at once plus the one SplitFront takes: the server's pool of ten.
   CBufferAllocator allocator(1024, 10);
   std::vector<CBuffer*> buffers(9);
   CBuffer* tenth = allocator.Allocate();
   for (auto& buffer : buffers)
   {
      buffer = allocator.Allocate();
   }
   tenth->Release();
   for (auto* buffer : buffers)
   {
      buffer->Release();
   }

   AllocationCount count;
   for (int round = 0; round < 1000; ++round)
   {
      for (auto& buffer : buffers)
      {
         buffer = allocator.Allocate();
         buffer->AddData("data", 4);
      }
      CBuffer* front = buffers[0]->SplitFront(2);
      front->Release();
      for (auto* buffer : buffers)
      {
         buffer->Release();
      }
   }
   EXPECT_EQ(count.Value(), 0);
}

// Not steady state, but this program controls the heap: a buffer that cannot
// be made is reported and leaves the allocator as it was, its lock free.
TEST(BufferAllocatorMemory, OutOfMemoryThrowsAndChangesNothing)
{
   class CountingAllocator : public CBufferAllocator
   {
   public:
      CountingAllocator() : CBufferAllocator(1024, 10) {}
      int events = 0;

   private:
      void OnBufferCreated() override { ++events; }
      void OnBufferAllocated() override { ++events; }
   };
   CountingAllocator allocator;

   g_refusals = 1;
   try
   {
      allocator.Allocate();
      ADD_FAILURE() << "no exception";
   }
   catch (const Velmora::Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CBuffer::Allocator::Allocate()");
      EXPECT_EQ(e.Message(), L"Out of memory");
   }
   EXPECT_EQ(g_refusals.load(), 0);
   EXPECT_EQ(allocator.events, 0);
   EXPECT_EQ(allocator.DebugString(), L"");

   // Another thread gets in: the lock was given back.
   std::thread([&] { allocator.Allocate()->Release(); }).join();
   EXPECT_EQ(allocator.events, 2);
}

TEST(SteadyState, ReorderingReusesTheListsNodes)
{
   CBufferAllocator allocator(64, 0);
   Velmora::Win32::CCriticalSection lock;
   CInOrderBufferList list(lock);
   std::uint32_t next = 0;

   // Each round hands in eight buffers in reverse order: seven are parked.
   auto round = [&]
   {
      CBuffer* buffers[8];
      for (auto& buffer : buffers)
      {
         buffer = allocator.Allocate();
      }
      for (int i = 7; i >= 0; --i)
      {
         buffers[i]->SetSequenceNumber(next + i);
         for (CBuffer* due = list.GetNext(buffers[i]); due != nullptr;
              due = list.ProcessAndGetNext())
         {
            due->Release();
         }
      }
      next += 8;
   };
   round();

   AllocationCount count;
   for (int i = 0; i < 1000; ++i)
   {
      round();
   }
   EXPECT_EQ(count.Value(), 0);
   EXPECT_TRUE(list.IsEmpty());
}

class CountingHandler : public IIOCompletionHandler
{
public:
   std::atomic<int> handled{0};

   void HandleError(std::uint32_t) override {}
   void HandleOperation(void*, std::uint32_t, std::uint32_t) override
   {
      handled.fetch_add(1);
      handled.notify_all();
   }

   void WaitFor(int value)
   {
      for (int seen = handled.load(); seen < value; seen = handled.load())
      {
         handled.wait(seen);
      }
   }
};

TEST(SteadyState, DispatchThroughThePoolAllocatesNothing)
{
   CIOPool pool(4);
   CountingHandler handler;
   constexpr int kBatch = 256;

   auto dispatch = [&]
   {
      for (int i = 0; i < kBatch; ++i)
      {
         pool.Dispatch(IIOCompletionHandler::ToKey(&handler), nullptr, i);
      }
   };
   // The port's queue grows to its working size once: a whole batch queued
   // before any worker runs.
   dispatch();
   pool.Start();
   handler.WaitFor(kBatch);

   long allocations = 0;
   {
      AllocationCount count;
      for (int i = 2; i <= 200; ++i)
      {
         dispatch();
         handler.WaitFor(i * kBatch);
      }
      allocations = count.Value();
   }
   pool.Stop();
   EXPECT_EQ(allocations, 0);
}

} // namespace
