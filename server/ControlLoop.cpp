#include <server/ControlLoop.h>

#include <Platform/Error.h>
#include <Socket/SocketServer.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>

namespace Velmora::Kelvane
{

CControlLoop::CControlLoop(const Win32::CEvent& shutdownEvent,
                           const Win32::CEvent& pauseResumeEvent)
    // The order decides the meaning of the wait result and lets shutdown win
    // when both events are signalled.
    : m_events{shutdownEvent.GetEvent(), pauseResumeEvent.GetEvent()}
{
}

void CControlLoop::Run(Socket::IServerControl& first, Socket::IServerControl& second)
{
   bool accepting = true;
   bool done = false;
   while (!done)
   {
      const std::uint32_t result = WaitForControlEvent();
      if (result == Platform::kWAIT_OBJECT_0)
      {
         done = true;
      }
      else if (result == Platform::kWAIT_OBJECT_0 + 1)
      {
         if (accepting)
         {
            first.StopAcceptingConnections();
            second.StopAcceptingConnections();
         }
         else
         {
            first.StartAcceptingConnections();
            second.StartAcceptingConnections();
         }
         // Only once both listeners have done it: a throw leaves the flag as
         // it was.
         accepting = !accepting;
      }
      else
      {
         Win32::Output(L"Unexpected result from WaitForMultipleObjects - exiting");
         done = true;
      }
   }
}

std::uint32_t CControlLoop::WaitForControlEvent()
{
   return Platform::WaitAny(m_events, -1);
}

} // namespace Velmora::Kelvane
