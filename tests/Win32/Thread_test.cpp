/*
 * Runs small callables on real threads to pin down the life cycle of a CThread: started once,
 * waited for, and read for its exit code through the handle. CFunctionThread turns a callable into
 * a thread body, and manual-reset events hold a body at a known point, so a test can act while the
 * thread is certainly still running. Locals captured by reference are shared with that thread, so
 * each test lets it finish before they go out of scope.
 */
#include <Win32/Thread.h>

#include <Win32/Event.h>
#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

namespace Velmora::Win32
{
namespace
{

class CFunctionThread : public CThread
{
public:
   // The body's int result becomes the thread's exit code, which the tests read back through
   // GetHandle().ExitCode().
   explicit CFunctionThread(std::function<int()> body) : m_body(std::move(body)) {}
   ~CFunctionThread() override
   {
      // The thread calls m_body, so it has to end before that member is destroyed. Without a
      // handle, Wait() throws, and an exception leaving a destructor would end the program; hence
      // the check for objects never started or already terminated.
      if (GetHandle())
      {
         Wait();
      }
   }

private:
   int Run() override { return m_body(); }

   std::function<int()> m_body;
};

TEST(ThreadTest, RunsRunAndEndsWithItsResult)
{
   CFunctionThread thread([] { return 17; });
   EXPECT_FALSE(thread.GetHandle());
   thread.Start();
   thread.Wait();
   // A finished thread can be waited for again: the zero timeout succeeds at once.
   EXPECT_TRUE(thread.Wait(0));
   EXPECT_EQ(thread.GetHandle().ExitCode(), 17);
}

TEST(ThreadTest, ASecondStartThrowsAndLeavesTheFirstThreadAlone)
{
   CManualResetEvent release;
   int runs = 0;
   CFunctionThread thread(
       [&]
       {
          ++runs;
          release.Wait();
          return 3;
       });
   thread.Start();
   for (int round = 0; round < 2; ++round) // running, then finished
   {
      try
      {
         thread.Start();
         ADD_FAILURE() << "started twice";
      }
      catch (const CException& e)
      {
         EXPECT_EQ(e.Where(), L"CThread::Start()");
         EXPECT_EQ(e.Message(), L"Thread already running - you can only call Start() once!");
      }
      if (round == 0)
      {
         // The body is still blocked on release, so a timeout here shows that the refused Start()
         // did not disturb it.
         EXPECT_FALSE(thread.Wait(10));
         release.Set();
         thread.Wait();
      }
   }
   EXPECT_EQ(runs, 1);
   EXPECT_EQ(thread.GetHandle().ExitCode(), 3);
}

TEST(ThreadTest, AThrowingRunEndsWithExitCodeZero)
{
   CFunctionThread throwsException([]() -> int { throw CException(L"w", L"m"); });
   CFunctionThread throwsAnything([]() -> int { throw std::runtime_error("x"); });
   throwsException.Start();
   throwsAnything.Start();
   throwsException.Wait();
   throwsAnything.Wait();
   EXPECT_EQ(throwsException.GetHandle().ExitCode(), 0);
   EXPECT_EQ(throwsAnything.GetHandle().ExitCode(), 0);
   // A null argument is answered with 0 too, without any thread being involved.
   EXPECT_EQ(CThread::ThreadFunction(nullptr), 0);
}

TEST(ThreadTest, WaitAndTerminateWithoutAThreadThrow)
{
   CFunctionThread thread([] { return 0; });
   try
   {
      thread.Wait(0);
      ADD_FAILURE();
   }
   catch (const CWin32Exception& e)
   {
      EXPECT_EQ(e.Where(), L"CThread::Wait() - WaitForSingleObject");
   }
   try
   {
      thread.Terminate(0);
      ADD_FAILURE();
   }
   catch (const CWin32Exception& e)
   {
      EXPECT_EQ(e.Where(), L"CThread::Terminate() - TerminateThread");
   }
}

TEST(ThreadTest, TerminateGivesUpTheThreadSoStartMayBeCalledAgain)
{
   CManualResetEvent release;
   CManualResetEvent abandonedEnded;
   std::atomic<int> runs{0};
   CFunctionThread thread(
       [&]
       {
          // The count tells the two runs apart: the first blocks and returns 1, the second returns
          // 2 at once, so exit code 2 can only come from the second start.
          if (++runs == 1)
          {
             release.Wait();
             abandonedEnded.Set();
             return 1;
          }
          return 2;
       });
   thread.Start();
   thread.Terminate(0);
   EXPECT_FALSE(thread.GetHandle());
   // The abandoned thread runs on; let it finish before the second start.
   release.Set();
   abandonedEnded.Wait();
   thread.Start();
   thread.Wait();
   EXPECT_EQ(thread.GetHandle().ExitCode(), 2);
   EXPECT_EQ(runs.load(), 2);
}

class CSelfDeletingThread : public CThread
{
public:
   explicit CSelfDeletingThread(CManualResetEvent& done) : m_done(done) {}

private:
   int Run() override
   {
      // Deleting the object ends the life of m_done, so the reference is copied to the stack
      // first. The event itself belongs to the test and outlives the object.
      CManualResetEvent& done = m_done;
      delete this; // the worker's last act on its pool
      done.Set();
      return 0;
   }

   CManualResetEvent& m_done;
};

TEST(ThreadTest, AThreadMayDeleteItsOwnObject)
{
   CManualResetEvent done;
   (new CSelfDeletingThread(done))->Start();
   EXPECT_TRUE(done.Wait(60'000));
}

} // namespace
} // namespace Velmora::Win32
