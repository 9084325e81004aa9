#include <server/ServiceNotifier.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <unistd.h>

namespace Velmora::Kelvane
{

namespace
{

// A status is one line: a newline in it would start another assignment.
std::string StatusLine(const std::string& status)
{
   std::string line = "STATUS=" + status;
   for (char& c : line)
   {
      if (c == '\n' || c == '\r')
      {
         c = ' ';
      }
   }
   return line;
}

} // namespace

void CServiceNotifier::Ready(const std::string& status)
{
   Notify("READY=1\n" + StatusLine(status) + "\nMAINPID=" + std::to_string(::getpid()));
}

void CServiceNotifier::Reloading(const std::string& status)
{
   // The manager tells this reload from an earlier one by the time stamp.
   const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
       std::chrono::steady_clock::now().time_since_epoch());
   Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now.count()) + "\n" + StatusLine(status));
}

void CServiceNotifier::Stopping(const std::string& status)
{
   Notify("STOPPING=1\n" + StatusLine(status));
}

void CServiceNotifier::Status(const std::string& status)
{
   Notify(StatusLine(status));
}

void CServiceNotifier::Notify(const std::string& state)
{
   // 0: no socket named, so nothing to tell; negative: an error number.
   const int result = ::sd_notify(0, state.c_str());
   if (result < 0 && !m_failureTraced)
   {
      m_failureTraced = true;
      Win32::Output(L"Cannot notify the service manager: " +
                    Win32::GetLastErrorMessage(static_cast<std::uint32_t>(-result)));
   }
}

} // namespace Velmora::Kelvane
