#pragma once

// Events: manual-reset, unnamed (this process) or named (every process of this
// user; see Platform/Sync/NamedEvent.h).

#include <Platform/Sync/Wait.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Velmora::Platform
{
class FutexEvent;
class NamedEvent;
} // namespace Velmora::Platform

namespace Velmora::Win32
{

// A wait without time limit.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

class CEvent
{
public:
   // Any thread: creates an unnamed event. `securityAttributes` must be null
   // (there are none here); only manual-reset events exist, so manualReset
   // false throws CWin32Exception "CEvent::Create()" with EINVAL, as does any
   // failure to create the event.
   CEvent(void* securityAttributes, bool manualReset, bool initialState);

   // Any thread: creates the named event, or opens it keeping its state if
   // another process holds it already. Throws CWin32Exception
   // "CEvent::Create()" with the error (EINVAL for a name with characters
   // other than [A-Za-z0-9._-], EACCES for one held by another user, ...).
   CEvent(void* securityAttributes, bool manualReset, bool initialState, const std::wstring& name);

   // Opens an existing named event only: throws CWin32Exception
   // "CEvent::Create()" with ENOENT when no process holds it, so a controller
   // never creates the event it wants to signal.
   struct OpenExistingTag
   {
   };
   CEvent(OpenExistingTag, const std::wstring& name);

   // Once no thread waits on it: closes the event (a named one disappears with
   // its last holder).
   virtual ~CEvent();

   CEvent(const CEvent&) = delete;
   CEvent& operator=(const CEvent&) = delete;

   // Any thread: waits without time limit.
   void Wait() const;

   // Any thread: waits up to `milliseconds` (kInfinite: no limit); true if the
   // event was signalled, false if the time ran out.
   bool Wait(std::uint32_t milliseconds) const;

   // Any thread: signal; unsignal; release the threads waiting now and leave
   // the event unsignalled.
   void Set();
   void Reset();
   void Pulse();

   // Any thread: the event for Platform::WaitAny, valid while this object lives.
   Platform::EventRef GetEvent() const { return m_event; }

private:
   void Create(bool manualReset, bool initialState, const std::wstring* name, bool openExisting);

   std::unique_ptr<Platform::FutexEvent> m_unnamed;
   std::unique_ptr<Platform::NamedEvent> m_named;
   Platform::EventRef m_event;
};

class CManualResetEvent : public CEvent
{
public:
   // Any thread: an unnamed manual-reset event.
   explicit CManualResetEvent(bool initialState = false);

   // Any thread: the named manual-reset event `name` (created or opened).
   CManualResetEvent(const std::wstring& name, bool initialState = false);

   ~CManualResetEvent() override;
};

} // namespace Velmora::Win32
