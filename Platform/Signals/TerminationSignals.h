#pragma once

// SIGINT, SIGTERM and SIGHUP delivered as ordinary calls on a thread of their
// own, so that Ctrl-C and a service manager stop a server through the same
// orderly path as its controller does, a hang-up can ask it to reload, and no
// code runs in a signal handler.

#include <atomic>
#include <functional>
#include <thread>

namespace Velmora::Platform
{

// The main thread, before it starts any other thread: blocks SIGINT, SIGTERM
// and SIGHUP in the calling thread, so that every thread started afterwards
// inherits the mask and a signal stays pending until a watcher takes it.
// Returns 0 or an error number.
int BlockTerminationSignals() noexcept;

// "SIGINT", "SIGTERM", "SIGHUP", or "signal" for any other number.
const char* TerminationSignalName(int signal) noexcept;

// Whether `signal` is SIGHUP: by convention a daemon's request to reload its
// files rather than to end.
bool IsReloadSignal(int signal) noexcept;

class TerminationSignalWatcher
{
public:
   // The thread that called BlockTerminationSignals (it blocks them again in
   // case): starts a thread that waits for SIGINT, SIGTERM and SIGHUP and calls
   // onSignal(signal number) on that thread for each one, no lock held.
   // Signals that arrived before are delivered first. Exceptions thrown by
   // onSignal are swallowed. Throws std::system_error if the thread cannot
   // be started.
   explicit TerminationSignalWatcher(std::function<void(int)> onSignal);

   // The constructing thread: stops and joins the watching thread; no
   // onSignal call runs afterwards. The signals stay blocked, so one that
   // arrives while the process winds down is not lost to a default action
   // that would kill it.
   ~TerminationSignalWatcher();

   TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
   TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

private:
   void Watch();

   std::function<void(int)> m_onSignal;
   std::atomic<bool> m_stopping{false};
   std::thread m_thread;
};

} // namespace Velmora::Platform
