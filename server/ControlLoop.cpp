#include <server/ControlLoop.h>

#include <Platform/System/Error.h>
#include <Socket/SocketServer.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>

#include <span>

namespace Velmora::Kelvane
{

CControlLoop::CControlLoop(const Win32::CEvent& shutdownEvent,
                           const Win32::CEvent& pauseResumeEvent)
    // The order decides the meaning of the wait result and lets shutdown win
    // when both events are signalled.
    : m_events{shutdownEvent.GetEvent(), pauseResumeEvent.GetEvent()}, m_eventCount(2)
{
}

CControlLoop::CControlLoop(const Win32::CEvent& shutdownEvent,
                           const Win32::CEvent& pauseResumeEvent, Win32::CEvent& reloadEvent,
                           IControlHandler& handler)
    : m_events{shutdownEvent.GetEvent(), pauseResumeEvent.GetEvent(), reloadEvent.GetEvent()},
      m_eventCount(3), m_reloadEvent(&reloadEvent), m_handler(&handler)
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
         if (m_handler != nullptr)
         {
            m_handler->OnAcceptingChanged(accepting);
         }
      }
      else if (result == Platform::kWAIT_OBJECT_0 + 2 && m_reloadEvent != nullptr)
      {
         // Reset before the reload reads anything: a request that comes
         // while it runs is served by another pass.
         m_reloadEvent->Reset();
         m_handler->OnReload();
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
   return Platform::WaitAny(std::span<const Platform::EventRef>(m_events, m_eventCount), -1);
}

} // namespace Velmora::Kelvane
