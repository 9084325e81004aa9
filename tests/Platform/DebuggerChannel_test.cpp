/*
 * Checks where debugger text goes and how signals become fault codes. Text goes to the innermost
 * living DebuggerCapture, and back to the outer one when the inner scope ends. The fault cases are
 * a plain table of signal and code pairs.
 */
#include <Platform/System/DebuggerChannel.h>

#include <Platform/Signals/FaultTranslator.h>

#include <gtest/gtest.h>

#include <csignal>

namespace Velmora::Platform
{
namespace
{

TEST(DebuggerChannelTest, ACaptureSeesEverythingSentWhileItLives)
{
   WriteToDebugger("before\n");
   {
      DebuggerCapture outer;
      WriteToDebugger("one\n");
      {
         DebuggerCapture inner;
         WriteToDebugger("two\n");
         EXPECT_EQ(inner.Text(), "two\n");
      }
      WriteToDebugger("three\n");
      // "two" is absent because the inner capture took it, and "before" because no capture existed
      // yet.
      EXPECT_EQ(outer.Text(), "one\nthree\n");
   }
}

TEST(DebuggerChannelTest, NoDebuggerIsAttachedToTheTests)
{
   // The suite is not run under a tracer; this also exercises the status read.
   if (IsDebuggerAttached())
   {
      GTEST_SKIP() << "running under a debugger";
   }
   ::testing::internal::CaptureStderr();
   // With neither a capture nor a debugger, the text must vanish instead of falling back to
   // stderr.
   WriteToDebugger("silent\n");
   EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FaultCodeTest, SignalsMapOntoTheFaultTable)
{
   struct Case
   {
      int signal;
      int code;
      std::uint32_t fault;
   };
   // The signal alone does not decide the fault: SIGBUS gives 0x80000002 or 0xC0000006 depending
   // on its code, while both SIGSEGV codes share 0xC0000005.
   const Case cases[] = {
       {SIGFPE, FPE_INTDIV, 0xC0000094},   {SIGFPE, FPE_INTOVF, 0xC0000095},
       {SIGFPE, FPE_FLTDIV, 0xC000008E},   {SIGFPE, FPE_FLTOVF, 0xC0000091},
       {SIGFPE, FPE_FLTUND, 0xC0000093},   {SIGFPE, FPE_FLTRES, 0xC000008F},
       {SIGFPE, FPE_FLTINV, 0xC0000090},   {SIGFPE, FPE_FLTSUB, 0xC000008C},
       {SIGSEGV, SEGV_MAPERR, 0xC0000005}, {SIGSEGV, SEGV_ACCERR, 0xC0000005},
       {SIGBUS, BUS_ADRALN, 0x80000002},   {SIGBUS, BUS_ADRERR, 0xC0000006},
       {SIGILL, ILL_ILLOPC, 0xC000001D},   {SIGILL, ILL_PRVOPC, 0xC0000096},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(FaultCodeFromSignal(c.signal, c.code), c.fault) << c.signal << "/" << c.code;
   }
}

} // namespace
} // namespace Velmora::Platform
