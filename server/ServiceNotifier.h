#pragma once

// What kelvane tells a service manager that started it with a notification
// socket (NOTIFY_SOCKET in its environment): that it is ready, reloading or
// stopping, and a line of status. Without that variable every call does
// nothing, so a server started by hand behaves as it always has.

#include <string>

namespace Velmora::Kelvane
{

class CServiceNotifier
{
public:
   // Any thread: reads nothing yet; each call looks at the environment.
   CServiceNotifier() = default;

   CServiceNotifier(const CServiceNotifier&) = delete;
   CServiceNotifier& operator=(const CServiceNotifier&) = delete;

   // The main thread: both ports accept (or accept again after a reload):
   // "READY=1", the process id as MAINPID and `status`.
   void Ready(const std::string& status);

   // The main thread, as a reload begins: "RELOADING=1" with the monotonic
   // clock's time in microseconds and `status`; Ready follows when it ends.
   void Reloading(const std::string& status);

   // The main thread, as the orderly shutdown begins: "STOPPING=1" and
   // `status`.
   void Stopping(const std::string& status);

   // The main thread: a new status line alone.
   void Status(const std::string& status);

private:
   // Sends `state` (newline-separated assignments). The first failure to
   // reach a socket that is named is traced once; nothing else is.
   void Notify(const std::string& state);

   bool m_failureTraced = false;
};

} // namespace Velmora::Kelvane
