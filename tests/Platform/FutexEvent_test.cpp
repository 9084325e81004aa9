/*
 * Exercises an event that stays signalled until it is reset, and WaitAny over several of them.
 * AwaitBlockedWaiters reads the event's waiter count so that a test can set or pulse it knowing
 * who is blocked. The cases cover zero, limited and endless waits, pulses, the event's lifetime
 * after a wake-up, and many threads at once.
 */
#include <Platform/Sync/FutexEvent.h>

#include <Platform/System/Error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Velmora::Platform
{
namespace
{

// Waits (bounded by the test's time limit) until `count` threads are blocked
// on the event: the waiter count is registered before a waiter sleeps.
void AwaitBlockedWaiters(FutexEvent& event, std::uint32_t count)
{
   while (event.Ref().Word()->waiters.load() < count)
   {
      std::this_thread::yield();
   }
}

TEST(EventTest, WaitZeroReportsTheStateWithoutChangingIt)
{
   FutexEvent event;
   EXPECT_EQ(event.Wait(0), kWAIT_TIMEOUT);
   event.Set();
   EXPECT_EQ(event.Wait(0), kWAIT_OBJECT_0);
   // A successful wait does not use up the signal, so the second one succeeds as well.
   EXPECT_EQ(event.Wait(0), kWAIT_OBJECT_0);
   event.Reset();
   EXPECT_EQ(event.Wait(0), kWAIT_TIMEOUT);
   FutexEvent initiallySet(true);
   EXPECT_TRUE(initiallySet.IsSet());
}

TEST(EventTest, WaitTimesOut)
{
   FutexEvent event;
   EXPECT_EQ(event.Wait(20), kWAIT_TIMEOUT);
}

TEST(EventTest, PulseWithoutWaitersLeavesTheEventUnsignalled)
{
   FutexEvent event;
   event.Pulse();
   EXPECT_EQ(event.Wait(0), kWAIT_TIMEOUT);
   event.Set();
   // Pulse also clears an event that was already set, so the Set before it leaves no trace.
   event.Pulse();
   EXPECT_EQ(event.Wait(0), kWAIT_TIMEOUT);
}

TEST(EventTest, PulseReleasesExactlyTheBlockedWaiters)
{
   FutexEvent event;
   FutexEvent secondRound;
   std::atomic<int> released{0};
   std::atomic<int> secondResults{0};
   constexpr int kWaiters = 4;
   std::vector<std::thread> threads;
   for (int i = 0; i < kWaiters; ++i)
   {
      threads.emplace_back(
          [&]
          {
             if (event.Wait(-1) == kWAIT_OBJECT_0)
             {
                ++released;
             }
             // A wait that starts after the pulse is not released by it.
             if (event.Wait(30) == kWAIT_TIMEOUT)
             {
                ++secondResults;
             }
          });
   }
   // All four must be blocked before the pulse. A thread that came later would miss it and wait
   // without limit, and the join would hang.
   AwaitBlockedWaiters(event, kWaiters);
   event.Pulse();
   for (auto& thread : threads)
   {
      thread.join();
   }
   EXPECT_EQ(released.load(), kWaiters);
   EXPECT_EQ(secondResults.load(), kWaiters);
   EXPECT_EQ(event.Wait(0), kWAIT_TIMEOUT);
}

TEST(EventTest, SetThenResetStillReleasesBlockedWaiters)
{
   FutexEvent event;
   // Starts as a failure so that a wait that never stored its result cannot pass. The join makes
   // the plain variable readable afterwards.
   std::uint32_t result = kWAIT_FAILED;
   std::thread waiter([&] { result = event.Wait(-1); });
   AwaitBlockedWaiters(event, 1);
   event.Set();
   // The event may be unset again before the waiter runs. The waiter must go by the fact that a
   // Set happened, not by the present state, or it would go back to sleep.
   event.Reset();
   waiter.join();
   EXPECT_EQ(result, kWAIT_OBJECT_0);
}

// Set touches the event no more once it has released a waiter, so the waiter
// may destroy it at once (run under ASan and TSan).
TEST(EventTest, AReleasedWaiterMayDestroyTheEventAtOnce)
{
   for (int i = 0; i < 200; ++i)
   {
      auto* event = new FutexEvent;
      std::thread waiter(
          [event]
          {
             event->Wait(-1);
             delete event;
          });
      // Even rounds set the event with the waiter surely blocked; odd rounds let Set race with the
      // start of the wait, so both ways out of Wait are tried.
      if (i % 2 == 0)
      {
         AwaitBlockedWaiters(*event, 1);
      }
      // The last use of the event in this thread, since the waiter may have deleted it before Set
      // returns.
      event->Set();
      waiter.join();
   }
}

TEST(EventTest, WaitAnyReturnsTheLowestSignalledIndex)
{
   FutexEvent a, b, c;
   const EventRef events[] = {a.Ref(), b.Ref(), c.Ref()};
   EXPECT_EQ(WaitAny(events, 0), kWAIT_TIMEOUT);
   c.Set();
   // Position in the list decides, not the order of setting: c alone gives 2, then b gives 1
   // although c is still set.
   EXPECT_EQ(WaitAny(events, 0), kWAIT_OBJECT_0 + 2);
   b.Set();
   EXPECT_EQ(WaitAny(events, -1), kWAIT_OBJECT_0 + 1);
   a.Set();
   EXPECT_EQ(WaitAny(events, 10), kWAIT_OBJECT_0);
}

TEST(EventTest, WaitAnyWakesOnTheEventThatIsSet)
{
   FutexEvent a, b;
   const EventRef events[] = {a.Ref(), b.Ref()};
   std::uint32_t result = kWAIT_FAILED;
   std::thread waiter([&] { result = WaitAny(events, -1); });
   AwaitBlockedWaiters(b, 1);
   b.Set();
   waiter.join();
   EXPECT_EQ(result, kWAIT_OBJECT_0 + 1);
   // The waiter must also withdraw from the event that did not fire, or that event would keep
   // counting a thread that has gone.
   EXPECT_EQ(a.Ref().Word()->waiters.load(), 0u);
}

TEST(EventTest, WaitAnyTimesOutAndRejectsBadLists)
{
   FutexEvent a, b;
   const EventRef events[] = {a.Ref(), b.Ref()};
   EXPECT_EQ(WaitAny(events, 20), kWAIT_TIMEOUT);
   // An empty list fails at once with EINVAL instead of waiting, and one null entry fails the
   // whole call even though the other is valid.
   EXPECT_EQ(WaitAny(std::span<const EventRef>(), 0), kWAIT_FAILED);
   EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(EINVAL));
   const EventRef withNull[] = {a.Ref(), EventRef()};
   EXPECT_EQ(WaitAny(withNull, 0), kWAIT_FAILED);
}

// Many threads set, reset and wait at once; every waiter must be released by
// the final Set (run under ThreadSanitizer).
TEST(EventTest, ConcurrentSetResetAndWait)
{
   FutexEvent event;
   FutexEvent stop;
   std::atomic<bool> done{false};
   std::vector<std::thread> threads;
   std::atomic<int> wakeups{0};
   for (int i = 0; i < 4; ++i)
   {
      threads.emplace_back(
          [&]
          {
             // The stop event comes first because the lowest signalled index wins: it ends the
             // loop even when the other event is set too.
             const EventRef events[] = {stop.Ref(), event.Ref()};
             while (WaitAny(events, -1) != kWAIT_OBJECT_0)
             {
                ++wakeups;
             }
          });
   }
   std::thread toggler(
       [&]
       {
          for (int i = 0; i < 2000; ++i)
          {
             event.Set();
             event.Reset();
             // Each round ends with the event unset, so after the last one only the stop event can
             // release the waiters.
             event.Pulse();
          }
          done = true;
       });
   toggler.join();
   stop.Set();
   for (auto& thread : threads)
   {
      thread.join();
   }
   EXPECT_TRUE(done.load());
}

} // namespace
} // namespace Velmora::Platform
