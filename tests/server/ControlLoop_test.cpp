/*
 * Tests the loop that turns shutdown, pause/resume and reload events into calls on two listeners,
 * and the outermost handler that turns what escapes it into a trace line and an exit code. Fake
 * listeners and a fake handler write into one shared log, which is compared with the exact
 * sequence expected. Where a test acts on a running loop, the loop has its own thread and the test
 * waits on the log or on the event's waiter count. Other tests call Run on their own thread and
 * arrange its end beforehand: by a signalled event, a callback, a failed wait or an exception.
 */
#include <server/ControlLoop.h>

#include <Platform/System/Error.h>
#include <Socket/SocketServer.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <server/ControlEvents.h>
#include <server/OutermostHandler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace Velmora;
using Kelvane::CControlLoop;

// Every call of both listeners, in order, as "5001 Stop" and the like.
class CallLog
{
public:
   void Add(const std::string& call)
   {
      {
         std::lock_guard<std::mutex> lock(m_mutex);
         m_calls.push_back(call);
      }
      m_changed.notify_all();
   }

   // Waits until at least `count` calls were made; false after the time-out.
   bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout)
   {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The predicate is checked before blocking, so calls made before this wait began count too
      // and no notification can be missed.
      return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
   }

   // Returns a copy made under the lock, so a test can compare it while the loop's thread may
   // still be adding.
   std::vector<std::string> Calls()
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_calls;
   }

private:
   std::mutex m_mutex;
   std::condition_variable m_changed;
   std::vector<std::string> m_calls;
};

// Two of these share one log, which therefore also shows the order between the listeners. The
// counter and the action have no lock: After must be called before the loop runs.
class RecordingListener : public Socket::IServerControl
{
public:
   RecordingListener(std::string port, CallLog& log) : m_port(std::move(port)), m_log(log) {}

   void Start() override { Record("Start"); }
   void StartAcceptingConnections() override { Record("StartAccepting"); }
   void StopAcceptingConnections() override { Record("StopAccepting"); }
   void InitiateShutdown() override { Record("InitiateShutdown"); }
   void WaitForShutdownToComplete() override { Record("WaitForShutdown"); }

   // Runs on the loop's thread after the n-th call (counting from 1).
   void After(int n, std::function<void()> action)
   {
      m_afterCall = n;
      m_action = std::move(action);
   }

private:
   void Record(const std::string& what)
   {
      m_log.Add(m_port + " " + what);
      // The count is this listener's own and is 1 at its first call, so the default of 0 in
      // m_afterCall never matches. The action runs after the call is logged and with the log's
      // mutex released.
      if (++m_callCount == m_afterCall && m_action)
      {
         m_action();
      }
   }

   std::string m_port;
   CallLog& m_log;
   int m_callCount = 0;
   int m_afterCall = 0;
   std::function<void()> m_action;
};

// A listener that has not started accepting: like a socket server, it
// refuses to stop.
class IdleListener : public Socket::IServerControl
{
public:
   void Start() override {}
   void StartAcceptingConnections() override {}
   void StopAcceptingConnections() override
   {
      throw Win32::CException(L"CSocketServer::StopAcceptingConnections()", L"Not listening");
   }
   void InitiateShutdown() override {}
   void WaitForShutdownToComplete() override {}
};

// True once some thread is blocked waiting on the event (bounded).
bool WaitUntilWaitedOn(const Win32::CEvent& event)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   // Polls the waiter count in the event's underlying word; it stays 0 until a thread registers
   // itself there as waiting.
   while (event.GetEvent().Word()->waiters.load() == 0)
   {
      if (std::chrono::steady_clock::now() > deadline)
      {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

std::string UniqueInstance()
{
   // The events are found by name, so two fixtures with the same name would signal each other. The
   // clock tells runs apart, and the counter tells apart two calls within one clock tick.
   static std::atomic<int> counter{0};
   return "loop-test-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
          std::to_string(counter++);
}

class ControlLoopTest : public ::testing::Test
{
protected:
   ControlLoopTest()
       : names(Kelvane::MakeControlEventNames(UniqueInstance())), shutdown(names.shutdown, false),
         pauseResume(names.pauseResume, false), first("5001", log), second("5002", log)
   {
      Win32::SetLogFileName(
          (std::filesystem::temp_directory_path() / "velmora-loop-test.log").string());
   }

   ~ControlLoopTest() override
   {
      // Whatever a test did, the loop must end so that the thread joins.
      shutdown.Set();
      // Not joinable if the test never started the loop or has joined it already. Destroying a
      // thread that is still joinable would terminate the program.
      if (loop.joinable())
      {
         loop.join();
      }
   }

   void StartLoop()
   {
      loop = std::thread([this] { CControlLoop(shutdown, pauseResume).Run(first, second); });
   }

   // A pulse reaches only a loop that is waiting at that moment, so wait for
   // the loop to be blocked on the event (its waiter count says so) first.
   void PulseUntilCount(std::size_t count)
   {
      // `count` is the total since the start, not the number of new calls: without a reload
      // handler each pulse adds two, so a test passes 2 and then 4.
      ASSERT_TRUE(WaitUntilWaitedOn(pauseResume));
      pauseResume.Pulse();
      ASSERT_TRUE(log.WaitForCount(count, std::chrono::seconds(10)));
   }

   void StopLoop()
   {
      // Once the thread is joined nothing can be added to the log, so what a test reads afterwards
      // is final.
      shutdown.Set();
      loop.join();
   }

   // Declaration order matters here: the events are built from the names, and the listeners keep a
   // reference to the log, so each must come after what it uses.
   Kelvane::ControlEventNames names;
   Win32::CManualResetEvent shutdown;
   Win32::CManualResetEvent pauseResume;
   CallLog log;
   RecordingListener first;
   RecordingListener second;
   std::thread loop;
};

using Calls = std::vector<std::string>;

TEST_F(ControlLoopTest, PulsesStopAndStartThe5001ListenerBeforeThe5002One)
{
   StartLoop();
   PulseUntilCount(2);
   EXPECT_EQ(log.Calls(), (Calls{"5001 StopAccepting", "5002 StopAccepting"}));
   PulseUntilCount(4);
   EXPECT_EQ(log.Calls(), (Calls{"5001 StopAccepting", "5002 StopAccepting", "5001 StartAccepting",
                                 "5002 StartAccepting"}));
   StopLoop();
   // Still four after the join: the shutdown itself calls neither listener.
   EXPECT_EQ(log.Calls().size(), 4u);
}

TEST_F(ControlLoopTest, ShutdownWinsWhenBothEventsAreSignalled)
{
   // Both are set before the loop starts, so its first wait finds them together. Had pause/resume
   // been served first, the log would hold two StopAccepting calls.
   shutdown.Set();
   pauseResume.Set();
   StartLoop();
   loop.join();
   EXPECT_TRUE(log.Calls().empty());
   pauseResume.Reset();
}

TEST_F(ControlLoopTest, ShutdownWhilePausedEndsTheLoop)
{
   StartLoop();
   PulseUntilCount(2);
   StopLoop();
   // Ending while paused does not start the listeners again, so the log stays at the two stops.
   EXPECT_EQ(log.Calls(), (Calls{"5001 StopAccepting", "5002 StopAccepting"}));
}

TEST_F(ControlLoopTest, AnEventLeftSignalledTogglesOnEveryPass)
{
   // The loop never resets the event: it toggles until somebody else acts.
   // Here the sixth listener call (third toggle) asks for shutdown.
   second.After(3, [this] { shutdown.Set(); });
   pauseResume.Set();
   StartLoop();
   loop.join();
   pauseResume.Reset();
   // Toggles one and three stop, toggle two starts. Shutdown is set during the third, and the next
   // wait prefers it to the pause/resume event that is still signalled, so there is no seventh
   // call.
   EXPECT_EQ(log.Calls(),
             (Calls{"5001 StopAccepting", "5002 StopAccepting", "5001 StartAccepting",
                    "5002 StartAccepting", "5001 StopAccepting", "5002 StopAccepting"}));
}

TEST_F(ControlLoopTest, ShutdownSignalledByAControllerBeforeTheServerStarts)
{
   // A controller's event exists, signalled, before the server opens it.
   const Kelvane::ControlEventNames early = Kelvane::MakeControlEventNames(UniqueInstance());
   Win32::CManualResetEvent controller(early.shutdown, true);
   // Opens the controller's event by its name; the initial state given here does not clear the
   // signal. If it did, Run below would wait with nobody left to end it.
   Win32::CManualResetEvent serverShutdown(early.shutdown, false);
   Win32::CManualResetEvent serverPauseResume(early.pauseResume, false);
   CControlLoop(serverShutdown, serverPauseResume).Run(first, second);
   EXPECT_TRUE(log.Calls().empty());
}

class FailingWaitLoop : public CControlLoop
{
public:
   using CControlLoop::CControlLoop;

protected:
   // Hands Run the failure result directly, so no event has to be broken to reach that branch.
   std::uint32_t WaitForControlEvent() override { return Platform::kWAIT_FAILED; }
};

TEST_F(ControlLoopTest, AFailedWaitIsTracedAndEndsTheLoop)
{
   ::testing::internal::CaptureStdout();
   const int exitCode = Kelvane::RunWithOutermostHandler(
       [&] { FailingWaitLoop(shutdown, pauseResume).Run(first, second); });
   const std::string output = ::testing::internal::GetCapturedStdout();
   // The loop traces a failed wait and returns normally instead of throwing, hence 0 and not 1.
   EXPECT_EQ(exitCode, 0);
   EXPECT_NE(output.find(": Unexpected result from WaitForMultipleObjects - exiting"),
             std::string::npos)
       << output;
   EXPECT_TRUE(log.Calls().empty());
}

TEST_F(ControlLoopTest, AListenerThatThrowsLeavesTheLoopToTheOutermostHandler)
{
   // Listeners that never started accepting refuse to stop.
   IdleListener idle5001;
   IdleListener idle5002;
   // The loop begins in the accepting state, so its first toggle is a stop, which the first idle
   // listener answers by throwing.
   pauseResume.Set();
   ::testing::internal::CaptureStdout();
   const int exitCode = Kelvane::RunWithOutermostHandler(
       [&] { CControlLoop(shutdown, pauseResume).Run(idle5001, idle5002); });
   const std::string output = ::testing::internal::GetCapturedStdout();
   pauseResume.Reset();
   EXPECT_EQ(exitCode, 1);
   EXPECT_NE(output.find(": Exception: CSocketServer::StopAcceptingConnections() - Not listening"),
             std::string::npos)
       << output;
}

// Records what the loop hands on into the listeners' log.
class RecordingHandler final : public Kelvane::IControlHandler
{
public:
   explicit RecordingHandler(CallLog& log) : m_log(log) {}

   void OnReload() override
   {
      // Logged before the hook runs, so the entry comes ahead of whatever the hook's signals lead
      // to.
      m_log.Add("reload");
      if (onReload)
      {
         onReload();
      }
   }
   void OnAcceptingChanged(bool accepting) override
   {
      m_log.Add(accepting ? "accepting" : "paused");
      if (onAcceptingChanged)
      {
         onAcceptingChanged();
      }
   }

   std::function<void()> onReload;
   std::function<void()> onAcceptingChanged;

private:
   CallLog& m_log;
};

class ControlLoopReloadTest : public ControlLoopTest
{
protected:
   // The loop's thread uses `reload` and `handler`, which are destroyed before the base destructor
   // runs. The join must therefore happen here; the base then finds nothing left to join.
   ~ControlLoopReloadTest() override
   {
      shutdown.Set();
      if (loop.joinable())
      {
         loop.join();
      }
   }

   void StartLoopWithReload()
   {
      loop = std::thread(
          [this] { CControlLoop(shutdown, pauseResume, reload, handler).Run(first, second); });
   }

   Win32::CManualResetEvent reload{false};
   RecordingHandler handler{log};
};

TEST_F(ControlLoopReloadTest, AReloadIsHandedOnWithTheEventResetAndOneDuringItIsServedAgain)
{
   // The first reload is asked for again while it runs (a second SIGHUP):
   // the event was reset before the handler ran, so another pass serves it.
   handler.onReload = [this, again = true]() mutable
   {
      // True only the first time, so the handler asks for one more reload and not for an endless
      // series.
      if (std::exchange(again, false))
      {
         reload.Set();
      }
   };
   StartLoopWithReload();
   reload.Set();
   ASSERT_TRUE(log.WaitForCount(2, std::chrono::seconds(10)));
   // Two reloads plus the two stops and "paused" make five. The pulse waits until the loop is
   // blocked again, so both reloads are over by then.
   PulseUntilCount(5);
   EXPECT_FALSE(reload.Wait(0));
   StopLoop();
   EXPECT_EQ(log.Calls(),
             (Calls{"reload", "reload", "5001 StopAccepting", "5002 StopAccepting", "paused"}));
}

TEST_F(ControlLoopReloadTest, ShutdownAndPauseResumeComeBeforeAReloadSignalledWithThem)
{
   struct Case
   {
      const char* name;
      bool shutdown;
      Calls expected;
   };
   const std::vector<Case> cases = {
       {"shutdown and reload", true, {}},
       // The toggle's handler takes the pause/resume event back, so that
       // the reload is what the next pass finds.
       {"pause/resume and reload",
        false,
        {"5001 StopAccepting", "5002 StopAccepting", "paused", "reload"}},
   };
   for (const Case& c : cases)
   {
      // Each row has its own log and listeners, so its calls do not add to those of the row
      // before.
      CallLog calls;
      RecordingListener listener1("5001", calls);
      RecordingListener listener2("5002", calls);
      RecordingHandler recorder(calls);
      recorder.onAcceptingChanged = [this] { pauseResume.Reset(); };
      // Run is on this thread, so the second row ends only because its reload, the last step
      // expected, signals shutdown.
      recorder.onReload = [this] { shutdown.Set(); };
      // The first row leaves shutdown signalled, which would end the second before its toggle.
      shutdown.Reset();
      if (c.shutdown)
      {
         shutdown.Set();
      }
      else
      {
         pauseResume.Set();
      }
      reload.Set();
      CControlLoop(shutdown, pauseResume, reload, recorder).Run(listener1, listener2);
      EXPECT_EQ(calls.Calls(), c.expected) << c.name;
      // In the first row shutdown wins and the reload is never served, so its event is still
      // signalled here.
      reload.Reset();
      pauseResume.Reset();
   }
}

struct Traced
{
   // Leaves a mark in the trace, so that the moment of destruction can be compared with that of
   // the report.
   ~Traced() { Win32::Output(L"destroyed"); }
};

std::string OutputOf(const std::function<void()>& body, int& exitCode)
{
   ::testing::internal::CaptureStdout();
   exitCode = Kelvane::RunWithOutermostHandler(body);
   return ::testing::internal::GetCapturedStdout();
}

TEST(OutermostHandler, ReportsEveryKindOfFailureAndReturnsOneForIt)
{
   Win32::SetLogFileName(
       (std::filesystem::temp_directory_path() / "velmora-loop-test.log").string());
   // An exception's two texts are joined by " - ", so "CWhere::What()" and "went wrong" give
   // "Exception: CWhere::What() - went wrong". A derived class is reported the same way; a thrown
   // string or fault exception gives only "Unexpected exception".
   struct Case
   {
      const char* name;
      std::function<void()> body;
      std::string expected; // the trace line after the thread prefix, or empty
   };
   // A failure returns 1, so that it never passes for a clean stop; the
   // traced text is handed back for the account on standard error.
   const std::vector<Case> cases = {
       {"normal return", [] {}, ""},
       {"CException", [] { throw Win32::CException(L"CWhere::What()", L"went wrong"); },
        ": Exception: CWhere::What() - went wrong\n"},
       {"derived exception", [] { throw Win32::CWin32Exception(L"CEvent::Create()", L"text"); },
        ": Exception: CEvent::Create() - text\n"},
       {"plain text", [] { throw "TODO"; }, ": Unexpected exception\n"},
       {"fault exception", [] { throw Win32::CSEHException(0xC0000094, 0x1234); },
        ": Unexpected exception\n"},
   };
   for (const Case& c : cases)
   {
      // A marker that must survive a normal return: the handler writes this text only for a
      // failure.
      std::string traced = "untouched";
      ::testing::internal::CaptureStdout();
      const int exitCode = Kelvane::RunWithOutermostHandler(c.body, &traced);
      const std::string output = ::testing::internal::GetCapturedStdout();
      if (c.expected.empty())
      {
         EXPECT_EQ(exitCode, 0) << c.name;
         EXPECT_EQ(output, "") << c.name;
         EXPECT_EQ(traced, "untouched") << c.name;
      }
      else
      {
         EXPECT_EQ(exitCode, 1) << c.name;
         // Searched for, not compared whole, because a thread prefix stands before the text.
         EXPECT_NE(output.find(c.expected), std::string::npos) << c.name << ": " << output;
         // The same text, without the prefix and the line end.
         EXPECT_EQ(": " + traced + "\n", c.expected) << c.name;
      }
   }
}

TEST(OutermostHandler, EverythingBuiltIsDestroyedBeforeTheReport)
{
   int exitCode = -1;
   const std::string output = OutputOf(
       []
       {
          // Lives inside the body, so only the unwinding caused by the throw destroys it.
          Traced traced;
          throw Win32::CException(L"W", L"M");
       },
       exitCode);
   EXPECT_EQ(exitCode, 1);
   const auto destroyed = output.find(": destroyed");
   const auto reported = output.find(": Exception: W - M");
   ASSERT_NE(destroyed, std::string::npos) << output;
   ASSERT_NE(reported, std::string::npos) << output;
   // Both positions are offsets into one captured output, so the smaller was written first.
   EXPECT_LT(destroyed, reported);
}

} // namespace
