#pragma once

// An unnamed manual-reset event of this process.

#include <Platform/Sync/Wait.h>

#include <cstdint>

namespace Velmora::Platform
{

class FutexEvent
{
public:
   // Any thread: an event, signalled if initialState.
   explicit FutexEvent(bool initialState = false) noexcept;

   FutexEvent(const FutexEvent&) = delete;
   FutexEvent& operator=(const FutexEvent&) = delete;

   // The operations of EventRef, on this event; any thread.
   std::uint32_t Set() noexcept { return Ref().Set(); }
   std::uint32_t Reset() noexcept { return Ref().Reset(); }
   std::uint32_t Pulse() noexcept { return Ref().Pulse(); }
   std::uint32_t Wait(std::int64_t timeoutMs) noexcept { return Ref().Wait(timeoutMs); }
   bool IsSet() noexcept { return Ref().IsSet(); }

   // Any thread: a reference for WaitAny, valid while this event lives.
   EventRef Ref() noexcept { return EventRef(m_word, false); }

private:
   EventWord m_word;
};

} // namespace Velmora::Platform
