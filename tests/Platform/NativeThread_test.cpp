/*
 * Checks the life of a thread handle: start, wait, exit code, and being abandoned or destroyed
 * while its thread runs. The bodies capture locals of the test by reference, so a test waits on
 * the handle or on an event before those locals go away. Start and Abandon return their error,
 * while a failed Wait leaves it in GetLastError.
 */
#include <Platform/Sync/NativeThread.h>

#include <Platform/Sync/FutexEvent.h>
#include <Platform/System/Error.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace Velmora::Platform
{
namespace
{

TEST(ThreadTest, RunsTheBodyAndReportsItsExitCode)
{
   NativeThread thread;
   EXPECT_FALSE(thread);
   std::uint32_t bodyId = 0;
   ASSERT_EQ(thread.Start(
                 [&]
                 {
                    bodyId = CurrentThreadId();
                    return 42;
                 }),
             0u);
   EXPECT_TRUE(thread);
   // The wait must come first: it makes the body's plain write to bodyId visible here.
   ASSERT_EQ(thread.Wait(-1), kWAIT_OBJECT_0);
   EXPECT_EQ(thread.ExitCode(), 42);
   EXPECT_EQ(thread.Id(), bodyId);
   EXPECT_NE(bodyId, CurrentThreadId());
   // The handle still holds the finished thread, so it cannot start another until Abandon empties
   // it.
   EXPECT_EQ(thread.Start([] { return 0; }), static_cast<std::uint32_t>(EBUSY));
}

TEST(ThreadTest, WaitTimesOutWhileTheThreadRuns)
{
   FutexEvent release;
   NativeThread thread;
   ASSERT_EQ(thread.Start([&] { return release.Wait(-1) == kWAIT_OBJECT_0 ? 1 : 2; }), 0u);
   // The body is blocked on release, so this wait can only time out.
   EXPECT_EQ(thread.Wait(10), kWAIT_TIMEOUT);
   release.Set();
   EXPECT_EQ(thread.Wait(-1), kWAIT_OBJECT_0);
   EXPECT_EQ(thread.ExitCode(), 1);
}

TEST(ThreadTest, AThrowingBodyEndsWithExitCodeZero)
{
   NativeThread thread;
   ASSERT_EQ(thread.Start([]() -> int { throw std::runtime_error("boom"); }), 0u);
   ASSERT_EQ(thread.Wait(-1), kWAIT_OBJECT_0);
   EXPECT_EQ(thread.ExitCode(), 0);
}

TEST(ThreadTest, AnEmptyHandleCannotBeWaitedOnOrAbandoned)
{
   NativeThread thread;
   EXPECT_EQ(thread.Wait(0), kWAIT_FAILED);
   EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(EINVAL));
   EXPECT_EQ(thread.Abandon(), static_cast<std::uint32_t>(EINVAL));
}

TEST(ThreadTest, AnAbandonedThreadRunsOnAndTheHandleCanStartAgain)
{
   FutexEvent release;
   FutexEvent finished;
   NativeThread thread;
   ASSERT_EQ(thread.Start(
                 [&]
                 {
                    release.Wait(-1);
                    finished.Set();
                    return 0;
                 }),
             0u);
   EXPECT_EQ(thread.Abandon(), 0u);
   EXPECT_FALSE(thread);
   ASSERT_EQ(thread.Start([] { return 7; }), 0u);
   ASSERT_EQ(thread.Wait(-1), kWAIT_OBJECT_0);
   EXPECT_EQ(thread.ExitCode(), 7);
   // Released only now, so the abandoned thread outlasted the handle's second one.
   release.Set();
   EXPECT_EQ(finished.Wait(-1), kWAIT_OBJECT_0);
}

TEST(ThreadTest, AThreadMayDestroyItsOwnHandle)
{
   FutexEvent done;
   auto* handle = new NativeThread;
   ASSERT_EQ(handle->Start(
                 [&]
                 {
                    // The body uses its captures after this, so they must not be freed with the
                    // handle.
                    delete handle;
                    done.Set();
                    return 0;
                 }),
             0u);
   EXPECT_EQ(done.Wait(-1), kWAIT_OBJECT_0);
}

} // namespace
} // namespace Velmora::Platform
