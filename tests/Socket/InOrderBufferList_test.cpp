#include <Socket/InOrderBufferList.h>

#include <Platform/System/DebuggerChannel.h>
#include <Socket/Buffer.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{

using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
using Velmora::Socket::CInOrderBufferList;
using Velmora::Win32::CCriticalSection;
using Velmora::Win32::CException;

// Counts buffers handed out and given back, so a test sees every reference
// the list gives back (or fails to).
class CountingAllocator : public CBufferAllocator
{
public:
   CountingAllocator() : CBufferAllocator(64, 0) {}
   // A plain int, so this allocator suits the tests that use one thread; the concurrent test takes
   // a CBufferAllocator instead.
   int outstanding = 0;

private:
   void OnBufferAllocated() override { ++outstanding; }
   void OnBufferReleased() override { --outstanding; }
};

class InOrderBufferListTest : public ::testing::Test
{
protected:
   // The caller owns the one reference of the new buffer until the list accepts it.
   CBuffer* Make(std::uint32_t sequenceNumber)
   {
      CBuffer* buffer = allocator.Allocate();
      buffer->SetSequenceNumber(sequenceNumber);
      return buffer;
   }

   // Takes the caller's reference of a buffer the list handed out.
   std::uint32_t Done(CBuffer* buffer)
   {
      // Read before the release, after which the buffer may no longer be touched.
      const std::uint32_t number = buffer->GetSequenceNumber();
      buffer->Release();
      return number;
   }

   CountingAllocator allocator;
   CCriticalSection lock;
   // Declared last and so destroyed first: buffers still parked are released while the allocator
   // and the lock exist.
   CInOrderBufferList list{lock};
};

// Fails if the action throws nothing. An exception of another type is not caught here and fails
// the test through GoogleTest.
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

TEST_F(InOrderBufferListTest, DueBufferPassesStraightThrough)
{
   CBuffer* zero = Make(0);
   EXPECT_EQ(list.GetNext(zero), zero);
   EXPECT_TRUE(list.IsEmpty());
   Done(zero);
   // Nothing is parked, so the result is null, yet the due number still moves from 0 to 1. That is
   // why buffer 1 passes straight through below.
   EXPECT_EQ(list.ProcessAndGetNext(), nullptr);

   CBuffer* one = Make(1);
   EXPECT_EQ(list.GetNext(one), one);
   Done(one);
}

TEST_F(InOrderBufferListTest, EarlyBufferWaitsUntilItsPredecessorIsProcessed)
{
   CBuffer* one = Make(1);
   // Null means that the list has kept the buffer together with its reference, so the test must
   // not release it yet.
   EXPECT_EQ(list.GetNext(one), nullptr);
   EXPECT_FALSE(list.IsEmpty());
   EXPECT_EQ(list.GetNext(), nullptr);

   CBuffer* zero = Make(0);
   EXPECT_EQ(list.GetNext(zero), zero);
   // Not processed yet: 1 is still not due.
   EXPECT_EQ(list.GetNext(), nullptr);
   Done(zero);
   // Moves the due number from 0 to 1 without handing anything out; the next GetNext does that.
   list.ProcessBuffer();

   EXPECT_EQ(list.GetNext(), one);
   EXPECT_TRUE(list.IsEmpty());
   Done(one);
   EXPECT_EQ(allocator.outstanding, 0);
}

TEST_F(InOrderBufferListTest, PassThroughRestoresOrderAndAdvancesPastTheLast)
{
   // Buffers 1, 2, 0 arrive in that order.
   EXPECT_EQ(list.GetNext(Make(1)), nullptr);
   EXPECT_EQ(list.GetNext(Make(2)), nullptr);

   std::vector<std::uint32_t> order;
   // Buffer 0 is due and comes straight back, then each ProcessAndGetNext moves on by one and
   // yields 1 and 2. The call after 2 makes 3 due, finds it missing and ends the loop.
   for (CBuffer* buffer = list.GetNext(Make(0)); buffer != nullptr;
        buffer = list.ProcessAndGetNext())
   {
      order.push_back(Done(buffer));
   }
   EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2}));
   EXPECT_TRUE(list.IsEmpty());

   // The final null call left 3 due.
   CBuffer* three = Make(3);
   EXPECT_EQ(list.GetNext(three), three);
   Done(three);
   EXPECT_EQ(allocator.outstanding, 0);
}

TEST_F(InOrderBufferListTest, ParkAndPollReparksAPartlyUsedBuffer)
{
   // AddBuffer hands nothing back, not even for the due number 0, so the test has to poll with
   // GetNext.
   list.AddBuffer(Make(1));
   list.AddBuffer(Make(0));

   CBuffer* due = list.GetNext();
   ASSERT_NE(due, nullptr);
   EXPECT_EQ(due->GetSequenceNumber(), 0u);
   // Partly used: park it again under the same number; it is due again.
   list.AddBuffer(due);
   // GetNext had taken buffer 0 off the list, so parking it again is no duplicate, and without
   // ProcessBuffer the due number is still 0.
   EXPECT_EQ(list.GetNext(), due);
   Done(due);
   list.ProcessBuffer();

   CBuffer* one = list.GetNext();
   ASSERT_NE(one, nullptr);
   EXPECT_EQ(Done(one), 1u);
   list.ProcessBuffer();
   EXPECT_EQ(list.GetNext(), nullptr);
   EXPECT_EQ(allocator.outstanding, 0);
}

TEST_F(InOrderBufferListTest, DuplicateNumberIsRefusedAndStaysWithTheCaller)
{
   // Number 4 is not due while the list waits for 0, so GetNext also has to park the duplicate and
   // meets the same refusal as AddBuffer.
   CBuffer* first = Make(4);
   list.AddBuffer(first);

   const std::function<void(CBuffer*)> parks[] = {
       [&](CBuffer* b) { list.AddBuffer(b); },
       [&](CBuffer* b) { list.GetNext(b); },
   };
   for (const auto& park : parks)
   {
      CBuffer* duplicate = Make(4);
      ExpectCException([&] { park(duplicate); }, L"CInOrderBufferList::AddBuffer()",
                       L"Element already in map!");
      // Still one reference: the list neither kept nor released the refused buffer, so the caller
      // has to release it.
      EXPECT_THAT(duplicate->DebugString(), ::testing::HasSubstr(L" Ref: 1 "));
      Done(duplicate);
   }
   // The parked one is untouched.
   EXPECT_THAT(first->DebugString(), ::testing::HasSubstr(L" Ref: 1 "));
   EXPECT_EQ(allocator.outstanding, 1);
}

TEST_F(InOrderBufferListTest, ResetStartsAgainFromZero)
{
   CBuffer* zero = Make(0);
   EXPECT_EQ(list.GetNext(zero), zero);
   Done(zero);
   // Makes 1 the due number. Without the reset below, a second buffer 0 would not be due.
   list.ProcessBuffer();

   list.Reset();
   CBuffer* again = Make(0);
   EXPECT_EQ(list.GetNext(again), again);
   Done(again);
}

TEST_F(InOrderBufferListTest, ResetWithParkedBuffersThrowsAndKeepsThem)
{
   CBuffer* zero = Make(0);
   list.GetNext(zero);
   Done(zero);
   list.ProcessBuffer();
   // Arrives early, as 1 is due, and so remains parked when Reset is called.
   list.AddBuffer(Make(5));

   ExpectCException([&] { list.Reset(); }, L"CInOrderBufferList::AddBuffer()",
                    L"List not empty when reset!");
   EXPECT_FALSE(list.IsEmpty());

   // Next went back to 0 all the same.
   CBuffer* again = Make(0);
   // The due number is set back even though Reset throws, so a caller that catches the exception
   // finds 0 due and buffer 5 still parked.
   EXPECT_EQ(list.GetNext(again), again);
   Done(again);
}

TEST_F(InOrderBufferListTest, ABufferDueAtAResetIsNotHandedOutAsTheNewFirst)
{
   CBuffer* zero = Make(0);
   list.GetNext(zero);
   Done(zero);
   list.ProcessBuffer();
   // Number 1 is due: it is parked and not taken before the reset.
   list.AddBuffer(Make(1));

   ExpectCException([&] { list.Reset(); }, L"CInOrderBufferList::AddBuffer()",
                    L"List not empty when reset!");
   // Number 0 is due now; the parked 1 waits behind it.
   EXPECT_EQ(list.GetNext(), nullptr);
   CBuffer* again = Make(0);
   EXPECT_EQ(list.GetNext(again), again);
   Done(again);
   CBuffer* one = list.ProcessAndGetNext();
   ASSERT_NE(one, nullptr);
   EXPECT_EQ(one->GetSequenceNumber(), 1u);
   Done(one);
}

// Trace lines sent while the capture lives, without their thread-id prefix.
std::vector<std::string> TraceTexts(const std::string& captured)
{
   std::vector<std::string> texts;
   std::size_t start = 0;
   while (start < captured.size())
   {
      const std::size_t end = captured.find('\n', start);
      const std::string line = captured.substr(start, end - start);
      // Drops the prefix up to and including the first colon and space: "12: text" becomes "text".
      // Later colons belong to the message and stay.
      texts.push_back(line.substr(line.find(": ") + 2));
      // A last line without a line break ends the loop as well.
      start = end == std::string::npos ? captured.size() : end + 1;
   }
   return texts;
}

TEST(InOrderBufferListDestruction, TracesAndReleasesParkedBuffersLowestFirst)
{
   const auto log = std::filesystem::temp_directory_path() /
                    ("velmora-inorder-" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
   Velmora::Win32::SetLogFileName(log.string());

   CountingAllocator allocator;
   CCriticalSection lock;
   std::wstring five, three, zero;
   Velmora::Platform::DebuggerCapture capture;
   {
      CInOrderBufferList list(lock);
      CBuffer* buffer = allocator.Allocate();
      buffer->SetSequenceNumber(5);
      list.AddBuffer(buffer);
      five = buffer->DebugString();
      buffer = allocator.Allocate();
      buffer->SetSequenceNumber(3);
      list.AddBuffer(buffer);
      three = buffer->DebugString();
      // The due one, parked too.
      buffer = allocator.Allocate();
      buffer->SetSequenceNumber(0);
      list.AddBuffer(buffer);
      zero = buffer->DebugString();
   }
   EXPECT_EQ(allocator.outstanding, 0);
   EXPECT_EQ(
       TraceTexts(capture.Text()),
       (std::vector<std::string>{
           "~CInOrderBufferList() - Releasing buffer: " + Velmora::Win32::ToNarrowString(zero),
           "~CInOrderBufferList() - Releasing buffer: " + Velmora::Win32::ToNarrowString(three),
           "~CInOrderBufferList() - Releasing buffer: " + Velmora::Win32::ToNarrowString(five)}));
   std::filesystem::remove(log);
}

// Producers hand numbered buffers in from several threads in a scrambled
// order; whichever thread holds the due buffer deals with it and drains what
// became due. Every number is dealt with once, in order.
TEST(InOrderBufferListConcurrency, ProducersOnManyThreadsYieldOneOrderedStream)
{
   constexpr std::uint32_t kBuffers = 20000;
   constexpr int kThreads = 6;

   CBufferAllocator allocator(16, 0);
   CCriticalSection lock;
   CInOrderBufferList list(lock);

   std::vector<std::uint32_t> numbers(kBuffers);
   for (std::uint32_t i = 0; i < kBuffers; ++i)
   {
      numbers[i] = i;
   }
   // Scramble locally only, so that no thread waits on numbers far ahead.
   std::mt19937 random(42);
   // Shuffles within blocks of eight, so a number moves at most seven places. The condition leaves
   // out the final block, 19992 to 19999, which stays in order.
   for (std::uint32_t i = 0; i + 8 < kBuffers; i += 8)
   {
      std::shuffle(numbers.begin() + i, numbers.begin() + i + 8, random);
   }

   // Needs no lock of its own: only the thread holding the due buffer appends, and no other thread
   // is given the next one until that thread calls ProcessAndGetNext.
   std::vector<std::uint32_t> dealtWith;
   dealtWith.reserve(kBuffers);
   std::atomic<std::uint32_t> nextIndex{0};

   auto producer = [&]
   {
      // The atomic increment gives each index to one thread. Every thread leaves the loop on its
      // first index past the end.
      for (std::uint32_t i = nextIndex++; i < kBuffers; i = nextIndex++)
      {
         CBuffer* buffer = allocator.Allocate();
         buffer->SetSequenceNumber(numbers[i]);
         // A null from GetNext means the buffer was parked, and this thread goes on to its next
         // number. The thread that deals with the missing predecessor later drains the parked one
         // from here.
         for (CBuffer* due = list.GetNext(buffer); due != nullptr; due = list.ProcessAndGetNext())
         {
            dealtWith.push_back(due->GetSequenceNumber());
            due->Release();
         }
      }
   };
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(producer);
   }
   for (auto& thread : threads)
   {
      thread.join();
   }

   // Checked first, so that the loop below cannot index past the end of a short result.
   ASSERT_EQ(dealtWith.size(), kBuffers);
   for (std::uint32_t i = 0; i < kBuffers; ++i)
   {
      ASSERT_EQ(dealtWith[i], i);
   }
   EXPECT_TRUE(list.IsEmpty());
   EXPECT_EQ(allocator.DebugString(), L"");
}

// A list whose owner promised to hold the lock for every call serves a call
// made with it and refuses one made without it, from this thread or from
// another while this one holds it; a refused call changes nothing.
TEST(InOrderBufferListLocking, CallerHoldsTheLockServesTheHolderAndRefusesOtherCallers)
{
   CBufferAllocator allocator(16, 0);
   CCriticalSection lock;
   CInOrderBufferList list(lock, CInOrderBufferList::Locking::CallerHoldsTheLock);
   CBuffer* parked = allocator.Allocate();
   parked->SetSequenceNumber(1);

   struct Call
   {
      const wchar_t* where;
      std::function<void()> call;
   };
   const Call calls[] = {
       {L"CInOrderBufferList::AddBuffer()", [&] { list.AddBuffer(parked); }},
       {L"CInOrderBufferList::GetNext()", [&] { list.GetNext(); }},
       {L"CInOrderBufferList::GetNext()", [&] { list.GetNext(parked); }},
       {L"CInOrderBufferList::ProcessBuffer()", [&] { list.ProcessBuffer(); }},
       {L"CInOrderBufferList::ProcessAndGetNext()", [&] { list.ProcessAndGetNext(); }},
   };
   for (const Call& test : calls)
   {
      ExpectCException(test.call, test.where, L"Called without the owner's lock");
      CCriticalSection::Owner held(lock);
      std::thread other(
          [&] { ExpectCException(test.call, test.where, L"Called without the owner's lock"); });
      other.join();
   }
   // Nothing was parked nor advanced: number 0 is still due.
   EXPECT_TRUE(list.IsEmpty());

   CCriticalSection::Owner held(lock);
   list.AddBuffer(parked);
   EXPECT_EQ(list.GetNext(), nullptr);
   CBuffer* first = allocator.Allocate();
   first->SetSequenceNumber(0);
   EXPECT_EQ(list.GetNext(first), first);
   first->Release();
   EXPECT_EQ(list.ProcessAndGetNext(), parked);
   parked->Release();
   list.ProcessBuffer();
   EXPECT_TRUE(list.IsEmpty());
   EXPECT_EQ(allocator.DebugString(), L"");
}

// Threads that each hold the owner's lock for their calls share a list that
// takes no lock of its own (run under ThreadSanitizer: no race), and every
// number comes out once, in order.
TEST(InOrderBufferListLocking, ThreadsHoldingTheOwnersLockShareAListThatTakesNone)
{
   constexpr std::uint32_t kBuffers = 6000;
   constexpr int kThreads = 4;
   CBufferAllocator allocator(16, 0);
   CCriticalSection lock;
   CInOrderBufferList list(lock, CInOrderBufferList::Locking::CallerHoldsTheLock);
   std::vector<std::uint32_t> dealtWith;
   std::atomic<std::uint32_t> nextNumber{0};

   auto producer = [&]
   {
      for (std::uint32_t n = nextNumber++; n < kBuffers; n = nextNumber++)
      {
         CBuffer* buffer = allocator.Allocate();
         buffer->SetSequenceNumber(n);
         CCriticalSection::Owner held(lock);
         for (CBuffer* due = list.GetNext(buffer); due != nullptr; due = list.ProcessAndGetNext())
         {
            dealtWith.push_back(due->GetSequenceNumber());
            due->Release();
         }
      }
   };
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(producer);
   }
   for (auto& thread : threads)
   {
      thread.join();
   }

   ASSERT_EQ(dealtWith.size(), kBuffers);
   for (std::uint32_t i = 0; i < kBuffers; ++i)
   {
      ASSERT_EQ(dealtWith[i], i);
   }
   CCriticalSection::Owner held(lock);
   EXPECT_TRUE(list.IsEmpty());
   EXPECT_EQ(allocator.DebugString(), L"");
}

} // namespace
