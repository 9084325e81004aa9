/*
 * Sends real signals to the test process and checks that a watcher turns them into callback calls
 * on its own thread. Signals must be blocked before any is sent, since their default action would
 * end the process. The callbacks store what they get in a `Received`, on which the test thread
 * waits.
 */
#include <Platform/Signals/TerminationSignals.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace
{

using Velmora::Platform::BlockTerminationSignals;
using Velmora::Platform::IsReloadSignal;
using Velmora::Platform::TerminationSignalName;
using Velmora::Platform::TerminationSignalWatcher;

// Must be declared before the watcher whose callback refers to it, so that it is destroyed after
// it.
class Received
{
public:
   void Add(int signal)
   {
      {
         std::lock_guard<std::mutex> lock(m_mutex);
         m_signals.push_back(signal);
      }
      m_changed.notify_all();
   }

   // Returns a copy of everything recorded so far, which may be more than `count`. A timeout shows
   // only as a shorter list, so callers compare the result.
   std::vector<int> WaitFor(std::size_t count)
   {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_signals.size() >= count; });
      return m_signals;
   }

private:
   std::mutex m_mutex;
   std::condition_variable m_changed;
   std::vector<int> m_signals;
};

TEST(TerminationSignals, SignalsBecomeCallsOnTheWatcherThread)
{
   ASSERT_EQ(BlockTerminationSignals(), 0);
   // Sent before the watcher exists: stays pending, delivered first.
   ::kill(::getpid(), SIGINT);
   Received received;
   {
      TerminationSignalWatcher watcher([&](int signal) { received.Add(signal); });
      EXPECT_EQ(received.WaitFor(1), std::vector<int>{SIGINT});
      ::kill(::getpid(), SIGTERM);
      EXPECT_EQ(received.WaitFor(2), (std::vector<int>{SIGINT, SIGTERM}));
   }
   // Stopping the watcher is not reported as a signal, and the process is
   // still alive with the signals blocked.
   EXPECT_EQ(received.WaitFor(2).size(), 2u);
}

TEST(TerminationSignals, ACallbackThatThrowsDoesNotEndTheWatcher)
{
   ASSERT_EQ(BlockTerminationSignals(), 0);
   Received received;
   TerminationSignalWatcher watcher(
       [&](int signal)
       {
          received.Add(signal);
          // Not a std::exception, so a handler for that type alone would let it escape.
          throw 1;
       });
   ::kill(::getpid(), SIGTERM);
   // Pending standard signals of one number merge into one, so the second SIGTERM is sent only
   // after the first was taken.
   received.WaitFor(1);
   ::kill(::getpid(), SIGTERM);
   EXPECT_EQ(received.WaitFor(2), (std::vector<int>{SIGTERM, SIGTERM}));
}

TEST(TerminationSignals, AHangUpIsDeliveredAsAReloadAndNotAsAnEnd)
{
   ASSERT_EQ(BlockTerminationSignals(), 0);
   Received received;
   TerminationSignalWatcher watcher([&](int signal) { received.Add(signal); });
   // Blocked, it no longer ends the process: it reaches the watcher.
   ::kill(::getpid(), SIGHUP);
   ASSERT_EQ(received.WaitFor(1), std::vector<int>{SIGHUP});
   EXPECT_TRUE(IsReloadSignal(SIGHUP));
   EXPECT_FALSE(IsReloadSignal(SIGTERM));
   EXPECT_FALSE(IsReloadSignal(SIGINT));
}

TEST(TerminationSignals, Names)
{
   EXPECT_STREQ(TerminationSignalName(SIGINT), "SIGINT");
   EXPECT_STREQ(TerminationSignalName(SIGTERM), "SIGTERM");
   EXPECT_STREQ(TerminationSignalName(SIGHUP), "SIGHUP");
   // A signal outside the three handled ones gets this general name, not a null pointer.
   EXPECT_STREQ(TerminationSignalName(SIGUSR1), "signal");
}

} // namespace
