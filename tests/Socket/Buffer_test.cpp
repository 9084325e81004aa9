/*
 * Checks a pooled allocator of reference-counted I/O buffers from three sides: the lifecycle hooks
 * it raises, the state of a single buffer, and its behaviour when several threads share it. The
 * allocator tests drive Allocate and Release through a recording subclass and compare the exact
 * hook sequence, taking the log between steps so that earlier events don't leak into the next
 * expectation. The buffer tests start from one freshly allocated buffer of 1024 bytes and follow
 * its used count and its read or write window. In both groups DebugString serves as the view of
 * which buffers are still out. The closing concurrency test counts hooks instead of recording
 * them, and balances the counts once its threads have joined.
 */
#include <Socket/Buffer.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace
{

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
using Velmora::Win32::CException;

// Records the hooks in the order the allocator raises them.
class RecordingAllocator : public CBufferAllocator
{
public:
   using CBufferAllocator::CBufferAllocator;

   // The pool is emptied here because the hooks are virtual: once this destructor has finished,
   // calls from the base class no longer reach these overrides, and m_mutex and m_events are gone.
   ~RecordingAllocator() override { ReleaseBuffers(); }

   // Hands over the log and leaves it empty, so an expectation sees just the events since the
   // previous call. Some tests call it and drop the result merely to forget their setup.
   std::vector<std::string> TakeEvents()
   {
      std::lock_guard lock(m_mutex);
      return std::exchange(m_events, {});
   }

private:
   void Record(const char* event)
   {
      std::lock_guard lock(m_mutex);
      m_events.emplace_back(event);
   }
   void OnBufferCreated() override { Record("Created"); }
   void OnBufferAllocated() override { Record("Allocated"); }
   void OnBufferReleased() override { Record("Released"); }
   void OnBufferDestroyed() override { Record("Destroyed"); }

   std::mutex m_mutex;
   std::vector<std::string> m_events;
};

// Consecutive byte values that wrap at 256: in Bytes(1024) index 255 holds 255, index 256 holds 0
// and index 1000 holds 232. Data shifted by less than 256 bytes therefore fails a memcmp.
std::vector<std::uint8_t> Bytes(std::uint32_t count, std::uint8_t first = 0)
{
   std::vector<std::uint8_t> bytes(count);
   std::iota(bytes.begin(), bytes.end(), first);
   return bytes;
}

// Passes when the action throws a CException carrying exactly this place and message. A normal
// return is recorded as a non-fatal failure, so the checks that follow in the caller still run; an
// exception of another type passes through to the test framework.
template <class Action>
void ExpectCException(Action action, const wchar_t* where, const wchar_t* message)
{
   try
   {
      action();
      ADD_FAILURE() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), where);
      EXPECT_EQ(e.Message(), message);
   }
}

class BufferAllocatorTest : public ::testing::Test
{
protected:
   // The tests below depend on both numbers: 1024 is the data size they expect, and 10 is how many
   // returned buffers the pool keeps.
   RecordingAllocator allocator{1024, 10};
};

TEST_F(BufferAllocatorTest, FirstAllocationCreatesAndReuseOnlyAllocates)
{
   CBuffer* buffer = allocator.Allocate();
   EXPECT_THAT(allocator.TakeEvents(), ElementsAre("Created", "Allocated"));

   buffer->Release();
   EXPECT_THAT(allocator.TakeEvents(), ElementsAre("Released"));

   CBuffer* again = allocator.Allocate();
   EXPECT_EQ(again, buffer);
   EXPECT_THAT(allocator.TakeEvents(), ElementsAre("Allocated"));
   again->Release();
}

// The pool works as a stack: returned in the order first, second, the buffers come out as second,
// first.
TEST_F(BufferAllocatorTest, ReusesLastReturnedBufferFirst)
{
   CBuffer* first = allocator.Allocate();
   CBuffer* second = allocator.Allocate();
   first->Release();
   second->Release();

   CBuffer* a = allocator.Allocate();
   CBuffer* b = allocator.Allocate();
   EXPECT_EQ(a, second);
   EXPECT_EQ(b, first);
   a->Release();
   b->Release();
}

TEST_F(BufferAllocatorTest, BufferReturnedToAFullPoolIsDestroyed)
{
   std::vector<CBuffer*> buffers;
   for (int i = 0; i < 11; ++i)
   {
      buffers.push_back(allocator.Allocate());
   }
   for (int i = 0; i < 10; ++i)
   {
      buffers[i]->Release();
   }
   // Drops the setup's 32 events: eleven Created and Allocated pairs plus ten Released. Those ten
   // returns filled the pool exactly, so the eleventh has no place left.
   allocator.TakeEvents();

   buffers[10]->Release();
   EXPECT_THAT(allocator.TakeEvents(), ElementsAre("Released", "Destroyed"));
}

TEST(BufferAllocator, UnboundedPoolKeepsEveryBuffer)
{
   // A limit of 0 means no limit, not a pool that keeps nothing.
   RecordingAllocator allocator(64, 0);
   std::vector<CBuffer*> buffers;
   for (int i = 0; i < 50; ++i)
   {
      buffers.push_back(allocator.Allocate());
   }
   for (CBuffer* buffer : buffers)
   {
      buffer->Release();
   }
   auto events = allocator.TakeEvents();
   EXPECT_EQ(std::count(events.begin(), events.end(), "Destroyed"), 0);

   // The second round asks for as many buffers as were returned, so a single Created event would
   // mean that one had been lost from the pool.
   for (int i = 0; i < 50; ++i)
   {
      buffers[i] = allocator.Allocate();
   }
   events = allocator.TakeEvents();
   EXPECT_EQ(std::count(events.begin(), events.end(), "Created"), 0);
   for (CBuffer* buffer : buffers)
   {
      buffer->Release();
   }
}

TEST_F(BufferAllocatorTest, PooledBufferComesBackClean)
{
   CBuffer* buffer = allocator.Allocate();
   buffer->SetOperation(13);
   buffer->SetSequenceNumber(7);
   // Any non-null pointer will do here; the test just needs a value that reuse has to clear.
   buffer->SetSocket(reinterpret_cast<Velmora::Socket::CAsyncSocket*>(buffer));
   buffer->AddData("hello", 5);
   // SetupWrite shrinks the window to the 5 bytes added and sets the used count to 0; MarkUsed
   // then makes it 3. The buffer goes back with both its window and its count changed, so both
   // resets are tested.
   buffer->SetupWrite();
   buffer->MarkUsed(3);
   buffer->Release();

   CBuffer* again = allocator.Allocate();
   ASSERT_EQ(again, buffer);
   EXPECT_EQ(again->GetOperation(), 0u);
   EXPECT_EQ(again->GetSequenceNumber(), 0u);
   EXPECT_EQ(again->GetSocket(), nullptr);
   EXPECT_EQ(again->GetUsed(), 0u);
   EXPECT_EQ(again->GetSize(), 1024u);
   EXPECT_EQ(again->GetWSABUF()->len, 1024u);
   EXPECT_EQ(again->GetWSABUF()->buf, reinterpret_cast<char*>(again->GetData()));
   EXPECT_THAT(again->DebugString(), ::testing::HasSubstr(L" Ref: 1 "));
   again->Release();
}

TEST_F(BufferAllocatorTest, ReleaseOfAReleasedBufferThrowsAndChangesNothing)
{
   CBuffer* buffer = allocator.Allocate();
   buffer->Release();
   allocator.TakeEvents();

   // The buffer is pooled (count 0), so its memory is still the allocator's.
   ExpectCException([&] { buffer->Release(); }, L"CBuffer::Release()", L"m_ref is already 0");
   EXPECT_TRUE(allocator.TakeEvents().empty());

   // Getting the same buffer again shows that the refused release left it in the pool, with its
   // count still fit for reuse.
   CBuffer* again = allocator.Allocate();
   EXPECT_EQ(again, buffer);
   again->Release();
}

TEST_F(BufferAllocatorTest, ReleaseOfNullThrows)
{
   ExpectCException([&] { allocator.Release(nullptr); }, L"CBufferAllocator::Release()",
                    L"pBuffer is null");
   EXPECT_TRUE(allocator.TakeEvents().empty());
}

TEST_F(BufferAllocatorTest, DebugStringListsBuffersInUseMostRecentFirst)
{
   EXPECT_EQ(allocator.DebugString(), L"");

   CBuffer* first = allocator.Allocate();
   CBuffer* second = allocator.Allocate();
   second->AddData("abc", 3);
   second->SetSequenceNumber(4);
   second->SetOperation(15);

   EXPECT_EQ(allocator.DebugString(),
             second->DebugString() + L"\r\n" + first->DebugString() + L"\r\n");
   // The match covers the whole string, after conversion to narrow characters for the regex. The
   // address has at least eight upper-case hex digits, and a null socket prints as eight zeros.
   EXPECT_THAT(Velmora::Win32::ToNarrowString(second->DebugString()),
               MatchesRegex("this: [0-9A-F]{8,} Ref: 1 Size: 1024 Used: 3 Seq: 4 Op: 15 "
                            "Socket: 00000000"));

   first->Release();
   second->Release();
   EXPECT_EQ(allocator.DebugString(), L"");
}

TEST_F(BufferAllocatorTest, ReleaseBuffersDiscardsBuffersStillInUse)
{
   allocator.Allocate();
   allocator.Allocate();
   allocator.Allocate()->Release();
   allocator.TakeEvents();

   // Two buffers are still out and one is pooled. Those in use are reported as Released and then
   // Destroyed; the pooled one was Released earlier, so it adds only Destroyed. Pointers to all
   // three are dead after this call, whatever references were held.
   allocator.ReleaseBuffers();
   EXPECT_THAT(allocator.TakeEvents(),
               ElementsAre("Released", "Destroyed", "Released", "Destroyed", "Destroyed"));
   EXPECT_EQ(allocator.DebugString(), L"");
}

TEST(BufferLayout, OverlappedRecordIsTheBufferItself)
{
   CBufferAllocator allocator(16, 1);
   CBuffer* buffer = allocator.Allocate();
   // The conversion needs no cast, and the address check below puts the record at offset 0. That
   // lets FromOverlapped turn the pointer back into its buffer, while null stays null.
   Velmora::Platform::Overlapped& overlapped = *buffer;
   EXPECT_EQ(static_cast<void*>(&overlapped), static_cast<void*>(buffer));
   EXPECT_EQ(CBuffer::FromOverlapped(&overlapped), buffer);
   EXPECT_EQ(CBuffer::FromOverlapped(nullptr), nullptr);
   // Header and data are one block: the data follows the object.
   EXPECT_EQ(buffer->GetData(), reinterpret_cast<std::uint8_t*>(buffer + 1));
   buffer->Release();
}

class BufferTest : public ::testing::Test
{
protected:
   // Runs before the fixture's members are destroyed, so the buffer goes back while its allocator
   // still exists. A test must leave exactly this one reference behind.
   void TearDown() override { buffer->Release(); }

   // Must be declared before the buffer: members are initialised in declaration order, and the
   // buffer's initialiser calls Allocate.
   CBufferAllocator allocator{1024, 10};
   CBuffer* buffer = allocator.Allocate();
};

TEST_F(BufferTest, AddDataFillsExactlyToCapacity)
{
   const auto bytes = Bytes(1024);
   buffer->AddData(bytes.data(), 1000);
   buffer->AddData(reinterpret_cast<const char*>(bytes.data()) + 1000, 23);
   // 1000 + 23 + 1 = 1024 fills the buffer through three overloads. The pattern would have 255 at
   // index 1023, so 0xEE proves that the last byte came from this call, and the memcmp below stops
   // at 1023 bytes.
   buffer->AddData(std::uint8_t{0xEE});
   EXPECT_EQ(buffer->GetUsed(), 1024u);
   EXPECT_EQ(buffer->GetData()[1023], 0xEE);
   EXPECT_EQ(std::memcmp(buffer->GetData(), bytes.data(), 1023), 0);
}

TEST_F(BufferTest, AddDataBeyondCapacityThrowsAndChangesNothing)
{
   const auto bytes = Bytes(1024);
   buffer->AddData(bytes.data(), 1024);

   struct Case
   {
      const char* name;
      std::function<void()> add;
   };
   // Two bytes are enough even for the huge case, because the length must be refused before
   // anything is read. In 32 bits 1024 + 0xFFFFFFFF wraps to 1023, which would seem to fit.
   const std::uint8_t extra[2] = {1, 2};
   const Case cases[] = {
       {"bytes", [&] { buffer->AddData(extra, 1); }},
       {"chars", [&] { buffer->AddData("x", 1); }},
       {"single byte", [&] { buffer->AddData(std::uint8_t{9}); }},
       // Far beyond the free space: the test must not wrap around.
       {"huge", [&] { buffer->AddData(extra, 0xFFFFFFFFu); }},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ExpectCException(c.add, L"CBuffer::AddData", L"Not enough space in buffer");
      EXPECT_EQ(buffer->GetUsed(), 1024u);
      EXPECT_EQ(std::memcmp(buffer->GetData(), bytes.data(), 1024), 0);
   }
}

TEST_F(BufferTest, AddDataWithPartlyFullBufferRefusesOneByteTooMany)
{
   buffer->AddData(Bytes(1000).data(), 1000);
   // 1000 + 25 is one byte over, and the whole block is refused: the count stays at 1000 instead
   // of taking the 24 bytes that would fit.
   ExpectCException([&] { buffer->AddData(Bytes(25).data(), 25); }, L"CBuffer::AddData",
                    L"Not enough space in buffer");
   EXPECT_EQ(buffer->GetUsed(), 1000u);
   buffer->AddData(Bytes(24).data(), 24);
   EXPECT_EQ(buffer->GetUsed(), 1024u);
}

TEST_F(BufferTest, WindowsForReadsAndWrites)
{
   const char* data = reinterpret_cast<char*>(buffer->GetData());

   buffer->SetupRead();
   EXPECT_EQ(buffer->GetWSABUF()->buf, data);
   EXPECT_EQ(buffer->GetWSABUF()->len, 1024u);

   buffer->AddData(Bytes(100).data(), 100);
   // A read continues behind the data already present: the window starts at offset 100 and has
   // 1024 - 100 = 924 bytes.
   buffer->SetupRead();
   EXPECT_EQ(buffer->GetWSABUF()->buf, data + 100);
   EXPECT_EQ(buffer->GetWSABUF()->len, 924u);
   EXPECT_EQ(buffer->GetUsed(), 100u);

   // The empty window leaves the 100 used bytes counted, so data collected so far survives a
   // zero-byte read.
   buffer->SetupZeroByteRead();
   EXPECT_EQ(buffer->GetWSABUF()->buf, data);
   EXPECT_EQ(buffer->GetWSABUF()->len, 0u);
   EXPECT_EQ(buffer->GetUsed(), 100u);

   // The window takes its length from the used count before that count is cleared, so data has to
   // be added before this call. MarkUsed can set the count again afterwards.
   buffer->SetupWrite();
   EXPECT_EQ(buffer->GetWSABUF()->buf, data);
   EXPECT_EQ(buffer->GetWSABUF()->len, 100u);
   EXPECT_EQ(buffer->GetUsed(), 0u);

   buffer->MarkUsed(100);
   EXPECT_EQ(buffer->GetUsed(), 100u);

   buffer->Empty();
   EXPECT_EQ(buffer->GetWSABUF()->buf, data);
   EXPECT_EQ(buffer->GetWSABUF()->len, 1024u);
   EXPECT_EQ(buffer->GetUsed(), 0u);
}

TEST_F(BufferTest, DiscardFrontMovesTheRestToTheStart)
{
   const auto bytes = Bytes(100);
   buffer->AddData(bytes.data(), 100);
   // Bytes 30 to 99 move to 0 to 69, so source and target overlap. Discarding all that remains is
   // valid too and leaves the buffer empty.
   buffer->DiscardFront(30);
   EXPECT_EQ(buffer->GetUsed(), 70u);
   EXPECT_EQ(std::memcmp(buffer->GetData(), bytes.data() + 30, 70), 0);

   buffer->DiscardFront(70);
   EXPECT_EQ(buffer->GetUsed(), 0u);
}

TEST_F(BufferTest, SplitFrontMovesTheFrontIntoANewBuffer)
{
   const auto bytes = Bytes(100);
   buffer->AddData(bytes.data(), 100);
   buffer->SetSequenceNumber(3);

   CBuffer* front = buffer->SplitFront(40);
   ASSERT_NE(front, buffer);
   EXPECT_EQ(front->GetSize(), 1024u);
   EXPECT_EQ(front->GetUsed(), 40u);
   // The number 3 set on the original isn't carried over; the caller has to number the front part
   // itself.
   EXPECT_EQ(front->GetSequenceNumber(), 0u);
   EXPECT_EQ(std::memcmp(front->GetData(), bytes.data(), 40), 0);
   EXPECT_EQ(buffer->GetUsed(), 60u);
   EXPECT_EQ(std::memcmp(buffer->GetData(), bytes.data() + 40, 60), 0);
   EXPECT_THAT(front->DebugString(), ::testing::HasSubstr(L" Ref: 1 "));

   // It came from the same allocator: both are listed as in use.
   const std::wstring inUse = allocator.DebugString();
   EXPECT_NE(inUse.find(front->DebugString()), std::wstring::npos);
   EXPECT_NE(inUse.find(buffer->DebugString()), std::wstring::npos);
   // The front is a separate buffer with its own reference, which TearDown doesn't cover.
   front->Release();
}

TEST_F(BufferTest, ReferencesKeepTheBufferOutOfThePool)
{
   // The count goes from 1 to 2 and back to 1, so the buffer is still listed as in use. TearDown
   // gives back the last reference.
   buffer->AddRef();
   buffer->Release();
   EXPECT_NE(allocator.DebugString(), L"");
   EXPECT_THAT(buffer->DebugString(), ::testing::HasSubstr(L" Ref: 1 "));
}

// Threads allocate, share and release buffers; every buffer made is destroyed
// exactly once and none is lost or handed out twice.
TEST(BufferAllocatorConcurrency, SharedBuffersComeBackExactlyOnce)
{
   constexpr int kThreads = 8;
   constexpr int kRounds = 4000;

   class CountingAllocator : public CBufferAllocator
   {
   public:
      // A pool of four for eight threads can overflow, so returned buffers may be destroyed while
      // others are being reused.
      CountingAllocator() : CBufferAllocator(32, 4) {}
      // Atomic because the hooks are raised while several threads use the allocator at once.
      std::atomic<int> created{0}, allocated{0}, released{0}, destroyed{0};

   private:
      void OnBufferCreated() override { ++created; }
      void OnBufferAllocated() override { ++allocated; }
      void OnBufferReleased() override { ++released; }
      void OnBufferDestroyed() override { ++destroyed; }
   };

   CountingAllocator allocator;
   std::atomic<CBuffer*> shared{nullptr};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(
          [&, t]
          {
             for (int i = 0; i < kRounds; ++i)
             {
                CBuffer* buffer = allocator.Allocate();
                // The owner writes the whole data area; a buffer handed to two
                // owners at once would show another owner's bytes.
                std::memset(buffer->GetData(), t, buffer->GetSize());
                for (std::uint32_t b = 0; b < buffer->GetSize(); ++b)
                {
                   ASSERT_EQ(buffer->GetData()[b], t);
                }
                // Hand a reference to whichever thread comes next.
                buffer->AddRef();
                // The slot owns one reference. It has to be added before the exchange, since
                // another thread may take the buffer out and release it at once. Whoever swaps a
                // buffer out inherits that reference and gives it back.
                if (CBuffer* previous = shared.exchange(buffer))
                {
                   previous->Release();
                }
                buffer->Release();
             }
          });
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   // The last buffer put in the slot still has the slot's reference. Without this release it would
   // stay listed as in use, and released would end at 31,999 instead of 8 * 4000 = 32,000.
   shared.exchange(nullptr)->Release();

   EXPECT_EQ(allocator.DebugString(), L"");
   EXPECT_EQ(allocator.allocated.load(), kThreads * kRounds);
   EXPECT_EQ(allocator.released.load(), kThreads * kRounds);
   // Buffers still pooled haven't been counted as destroyed yet, so the pool must be emptied
   // before the two totals can match.
   allocator.ReleaseBuffers();
   EXPECT_EQ(allocator.created.load(), allocator.destroyed.load());
}

} // namespace
