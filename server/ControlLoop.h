#pragma once

// The server's control loop: waits on the shutdown and pause/resume events,
// toggles the accepting of new connections on every pause/resume, and ends
// when the shutdown event fires (or the wait fails). A third input, an event
// the process sets itself (on SIGHUP), asks it to reload.

#include <Platform/Sync/Wait.h>

#include <cstddef>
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

// What the loop hands on, on the loop's thread, no lock held.
class IControlHandler
{
public:
   // The reload event was signalled (and has been reset).
   virtual void OnReload() = 0;

   // Both listeners have stopped (false) or started (true) accepting.
   virtual void OnAcceptingChanged(bool accepting) = 0;

protected:
   ~IControlHandler() = default;
};

class CControlLoop
{
public:
   // The events must outlive the loop. The loop never resets either of them.
   CControlLoop(const Win32::CEvent& shutdownEvent, const Win32::CEvent& pauseResumeEvent);

   // As above, with a third input: whenever `reloadEvent` is signalled the
   // loop resets it and calls handler.OnReload(); shutdown and pause/resume
   // come first when several are signalled. `handler` also hears of every
   // toggle. Both must outlive the loop; what the handler throws leaves the
   // loop to the caller.
   CControlLoop(const Win32::CEvent& shutdownEvent, const Win32::CEvent& pauseResumeEvent,
                Win32::CEvent& reloadEvent, IControlHandler& handler);
   virtual ~CControlLoop() = default;

   CControlLoop(const CControlLoop&) = delete;
   CControlLoop& operator=(const CControlLoop&) = delete;

   // The main thread, once both listeners accept: runs until the shutdown
   // event is signalled or the wait fails (traced). A pause/resume stops or
   // starts `first` and then `second`; an exception from either leaves the
   // loop to the caller. Holds no lock while waiting.
   void Run(Socket::IServerControl& first, Socket::IServerControl& second);

protected:
   // The loop's thread: waits without time limit on its events, shutdown
   // first, then pause/resume, then reload (if any). Returns kWAIT_OBJECT_0
   // + the index of the signalled event (the lowest one when several are) or
   // another value when the wait failed.
   virtual std::uint32_t WaitForControlEvent();

private:
   Platform::EventRef m_events[3];
   std::size_t m_eventCount;
   Win32::CEvent* m_reloadEvent = nullptr;
   IControlHandler* m_handler = nullptr;
};

} // namespace Velmora::Kelvane
