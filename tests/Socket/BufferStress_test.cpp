// Many threads on one buffer allocator at once: buffers made on one thread
// are given back on another, the pool limit is reached and overrun, and
// afterwards the counts add up exactly and DebugString lists precisely the
// buffers still held, the most recently allocated first.

#include <Socket/Buffer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;

class CountingAllocator : public CBufferAllocator
{
public:
   CountingAllocator(std::uint32_t maxFree) : CBufferAllocator(64, maxFree) {}

   std::atomic<int> created{0}, allocated{0}, released{0}, destroyed{0};

private:
   void OnBufferCreated() override { ++created; }
   void OnBufferAllocated() override { ++allocated; }
   void OnBufferReleased() override { ++released; }
   void OnBufferDestroyed() override { ++destroyed; }
};

// Lets the threads take their turns one after another.
class Baton
{
public:
   void WaitFor(int turn)
   {
      for (int seen = m_turn.load(); seen != turn; seen = m_turn.load())
      {
         m_turn.wait(seen);
      }
   }
   void Pass()
   {
      m_turn.fetch_add(1);
      m_turn.notify_all();
   }

private:
   std::atomic<int> m_turn{0};
};

struct StressCase
{
   const char* name;
   std::uint32_t maxFree;

   friend void PrintTo(const StressCase& c, std::ostream* out) { *out << c.name; }
};

class BufferStress : public ::testing::TestWithParam<StressCase>
{
};

TEST_P(BufferStress, CountsAndInUseListAreExactAfterwards)
{
   constexpr int kThreads = 8;
   constexpr int kRounds = 5000;
   constexpr int kHeldPerThread = 2;

   CountingAllocator allocator(GetParam().maxFree);
   // A slot per thread through which buffers pass to the next thread, so
   // most of them are given back by a thread other than the one that took
   // them.
   std::atomic<CBuffer*> handOff[kThreads] = {};
   Baton baton;
   std::vector<CBuffer*> held(kThreads * kHeldPerThread);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(
          [&, t]
          {
             const auto mark = static_cast<std::uint8_t>(t + 1);
             for (int i = 0; i < kRounds; ++i)
             {
                // Up to three out at once per thread: with eight threads the
                // pool limit is overrun, so buffers are made and destroyed
                // while others are reused.
                CBuffer* buffers[3];
                const int count = 1 + i % 3;
                for (int b = 0; b < count; ++b)
                {
                   buffers[b] = allocator.Allocate();
                   // A buffer handed to two owners at once would show another
                   // owner's bytes.
                   std::memset(buffers[b]->GetData(), mark, buffers[b]->GetSize());
                }
                for (int b = 0; b < count; ++b)
                {
                   ASSERT_EQ(buffers[b]->GetUsed(), 0u);
                   for (std::uint32_t k = 0; k < buffers[b]->GetSize(); ++k)
                   {
                      ASSERT_EQ(buffers[b]->GetData()[k], mark);
                   }
                }
                buffers[0]->AddRef();
                if (CBuffer* previous = handOff[(t + 1) % kThreads].exchange(buffers[0]))
                {
                   previous->Release();
                }
                for (int b = 0; b < count; ++b)
                {
                   buffers[b]->Release();
                }
             }
             // Then, one thread after another, each keeps two buffers.
             baton.WaitFor(t);
             for (int h = 0; h < kHeldPerThread; ++h)
             {
                held[t * kHeldPerThread + h] = allocator.Allocate();
                held[t * kHeldPerThread + h]->SetSequenceNumber(t * kHeldPerThread + h);
             }
             baton.Pass();
          });
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   for (auto& slot : handOff)
   {
      if (CBuffer* buffer = slot.exchange(nullptr))
      {
         buffer->Release();
      }
   }

   std::wstring expected;
   for (auto it = held.rbegin(); it != held.rend(); ++it)
   {
      expected += (*it)->DebugString() + L"\r\n";
   }
   EXPECT_EQ(allocator.DebugString(), expected);

   const int heldCount = static_cast<int>(held.size());
   EXPECT_EQ(allocator.allocated.load(), allocator.released.load() + heldCount);
   const int pooled = allocator.created.load() - allocator.destroyed.load() - heldCount;
   EXPECT_GE(pooled, 0);
   if (GetParam().maxFree != 0)
   {
      EXPECT_LE(pooled, static_cast<int>(GetParam().maxFree));
   }
   else
   {
      EXPECT_EQ(allocator.destroyed.load(), 0);
   }

   // Every pooled buffer is found again before a new one is made, whichever
   // thread's shard it went back to.
   const int createdBefore = allocator.created.load();
   std::vector<CBuffer*> again(pooled);
   for (auto& buffer : again)
   {
      buffer = allocator.Allocate();
   }
   EXPECT_EQ(allocator.created.load(), createdBefore);
   for (CBuffer* buffer : again)
   {
      buffer->Release();
   }

   for (CBuffer* buffer : held)
   {
      buffer->Release();
   }
   EXPECT_EQ(allocator.DebugString(), L"");
   EXPECT_EQ(allocator.allocated.load(), allocator.released.load());
   allocator.ReleaseBuffers();
   EXPECT_EQ(allocator.created.load(), allocator.destroyed.load());
}

INSTANTIATE_TEST_SUITE_P(Pools, BufferStress,
                         ::testing::Values(StressCase{"Bounded", 4}, StressCase{"Unbounded", 0}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
