#pragma once

// The server's control loop: waits on the shutdown and pause/resume events,
// toggles the accepting of new connections on every pause/resume, and ends
// when the shutdown event fires (or the wait fails).

#include <Platform/Wait.h>

#include <cstdint>

namespace Velmora::Win32
{
class CEvent;
}
namespace Velmora::Socket
{
class IServerControl;
}

namespace Velmora::Kelvane
{

class CControlLoop
{
public:
   // The events must outlive the loop. The loop never resets either of them.
   CControlLoop(const Win32::CEvent& shutdownEvent, const Win32::CEvent& pauseResumeEvent);
   virtual ~CControlLoop() = default;

   CControlLoop(const CControlLoop&) = delete;
   CControlLoop& operator=(const CControlLoop&) = delete;

   // The main thread, once both listeners accept: runs until the shutdown
   // event is signalled or the wait fails (traced). A pause/resume stops or
   // starts `first` and then `second`; an exception from either leaves the
   // loop to the caller. Holds no lock while waiting.
   void Run(Socket::IServerControl& first, Socket::IServerControl& second);

protected:
   // The loop's thread: waits without time limit on both events, shutdown
   // first. Returns kWAIT_OBJECT_0 + the index of the signalled event (the
   // lower one when both are) or another value when the wait failed.
   virtual std::uint32_t WaitForControlEvent();

private:
   Platform::EventRef m_events[2];
};

} // namespace Velmora::Kelvane
