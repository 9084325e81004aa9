/*
 * Tests the manual-reset event classes, unnamed and named. A wait with a time-out of 0 serves as a
 * probe of the state, which it leaves unchanged. The named tests open one event through several
 * objects to show that they share its state, and check the exceptions for requests that cannot be
 * met.
 */
#include <Win32/Event.h>

#include <Win32/Exception.h>

#include <Platform/Sync/NamedEvent.h>
#include <Platform/System/Error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <unistd.h>

namespace Velmora::Win32
{
namespace
{

// The process id keeps concurrent test runs from sharing an event; within one process, each caller
// must pass a different text.
std::wstring UniqueName(const char* what)
{
   const std::string narrow = "w32test." + std::to_string(getpid()) + "." + what;
   return std::wstring(narrow.begin(), narrow.end());
}

TEST(ManualResetEventTest, WaitZeroReportsTheStateAndKeepsItSignalled)
{
   CManualResetEvent event;
   EXPECT_FALSE(event.Wait(0));
   event.Set();
   EXPECT_TRUE(event.Wait(0));
   // The second probe shows that the first successful wait did not consume the signal.
   EXPECT_TRUE(event.Wait(0));
   event.Wait(); // returns at once
   event.Reset();
   EXPECT_FALSE(event.Wait(10));
   CManualResetEvent initiallySet(true);
   EXPECT_TRUE(initiallySet.Wait(0));
}

TEST(ManualResetEventTest, PulseWithoutWaitersLeavesItUnsignalled)
{
   CManualResetEvent event;
   event.Pulse();
   EXPECT_FALSE(event.Wait(0));
}

TEST(ManualResetEventTest, PulseReleasesABlockedWaiter)
{
   CManualResetEvent event;
   bool released = false;
   std::thread waiter([&] { released = event.Wait(kInfinite); });
   // A pulse is lost when nobody is waiting, so the test holds it back until the waiter has
   // registered. Pulsing earlier could leave the thread in its infinite wait and join would never
   // return.
   while (event.GetEvent().Word()->waiters.load() == 0)
   {
      std::this_thread::yield();
   }
   event.Pulse();
   waiter.join();
   EXPECT_TRUE(released);
   EXPECT_FALSE(event.Wait(0));
}

TEST(ManualResetEventTest, GetEventServesAWaitOnSeveral)
{
   CManualResetEvent shutdown;
   CManualResetEvent other;
   const Platform::EventRef events[] = {shutdown.GetEvent(), other.GetEvent()};
   other.Set();
   EXPECT_EQ(Platform::WaitAny(events, 0), Platform::kWAIT_OBJECT_0 + 1);
   shutdown.Set();
   // Both events are set now, and the lower index wins: the result drops from offset 1 to offset
   // 0. Array order therefore decides priority.
   EXPECT_EQ(Platform::WaitAny(events, 0), Platform::kWAIT_OBJECT_0);
}

TEST(EventTest, OnlyManualResetEventsExist)
{
   try
   {
      CEvent event(nullptr, false, false);
      FAIL() << "created an auto-reset event";
   }
   catch (const CWin32Exception& e)
   {
      EXPECT_EQ(e.Where(), L"CEvent::Create()");
      EXPECT_EQ(e.GetError(), static_cast<std::uint32_t>(EINVAL));
   }
}

TEST(NamedEventTest, ASecondOpenSharesTheEventAndKeepsItsState)
{
   const std::wstring name = UniqueName("shared");
   CManualResetEvent first(name, true);
   CEvent second(CEvent::OpenExistingTag{}, name);
   EXPECT_TRUE(second.Wait(0));
   // Resetting through one object and probing through the other proves that they share one state,
   // not copies of it.
   second.Reset();
   EXPECT_FALSE(first.Wait(0));
   CManualResetEvent third(name, true); // opened, so the given state is ignored
   EXPECT_FALSE(third.Wait(0));
}

TEST(NamedEventTest, OpeningAnAbsentOrBadlyNamedEventThrows)
{
   struct Case
   {
      std::wstring name;
      bool openExisting;
      std::uint32_t error;
   };
   const Case cases[] = {
       {UniqueName("absent"), true, static_cast<std::uint32_t>(ENOENT)},
       {L"bad name", false, static_cast<std::uint32_t>(EINVAL)},
       {L"", false, static_cast<std::uint32_t>(EINVAL)},
   };
   for (const Case& c : cases)
   {
      try
      {
         if (c.openExisting)
         {
            CEvent event(CEvent::OpenExistingTag{}, c.name);
         }
         else
         {
            CManualResetEvent event(c.name);
         }
         // Unlike FAIL, this does not return from the test, so the remaining cases still run.
         ADD_FAILURE() << "opened";
      }
      catch (const CWin32Exception& e)
      {
         EXPECT_EQ(e.Where(), L"CEvent::Create()");
         EXPECT_EQ(e.GetError(), c.error);
         EXPECT_EQ(e.Message(), GetLastErrorMessage(c.error));
      }
   }
}

} // namespace
} // namespace Velmora::Win32
