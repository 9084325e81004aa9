#include <Platform/Signals/TerminationSignals.h>

#include <cerrno>

#include <pthread.h>
#include <signal.h>

namespace Velmora::Platform
{

namespace
{

sigset_t TerminationSet()
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGINT);
   sigaddset(&set, SIGTERM);
   sigaddset(&set, SIGHUP);
   return set;
}

} // namespace

int BlockTerminationSignals() noexcept
{
   const sigset_t set = TerminationSet();
   return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* TerminationSignalName(int signal) noexcept
{
   switch (signal)
   {
   case SIGINT:
      return "SIGINT";
   case SIGTERM:
      return "SIGTERM";
   case SIGHUP:
      return "SIGHUP";
   default:
      return "signal";
   }
}

bool IsReloadSignal(int signal) noexcept
{
   return signal == SIGHUP;
}

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
{
   BlockTerminationSignals();
   m_thread = std::thread([this] { Watch(); });
}

TerminationSignalWatcher::~TerminationSignalWatcher()
{
   m_stopping.store(true);
   // A SIGTERM aimed at the watching thread alone ends its sigwait; the flag
   // tells it that this one is not a request to stop the process.
   // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): blocked, it only ends the sigwait
   ::pthread_kill(m_thread.native_handle(), SIGTERM);
   m_thread.join();
}

void TerminationSignalWatcher::Watch()
{
   const sigset_t set = TerminationSet();
   for (;;)
   {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0)
      {
         continue;
      }
      if (m_stopping.load())
      {
         return;
      }
      try
      {
         m_onSignal(signal);
      }
      catch (...)
      {
         // Nothing may leave the thread body.
      }
   }
}

} // namespace Velmora::Platform
