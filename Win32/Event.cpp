/*
 * Puts one event interface over two kinds of platform event, one unnamed and one opened by name.
 * Each constructor goes through Create, which fills one of the two owning pointers and stores a
 * reference to that object in m_event. Waiting and signalling use only m_event, so they need not
 * know which kind is behind it. Platform errors leave as CWin32Exception.
 */
#include <Win32/Event.h>

#include <Win32/Exception.h>

#include <Platform/Sync/FutexEvent.h>
#include <Platform/Sync/NamedEvent.h>
#include <Platform/System/Error.h>

#include <cerrno>

namespace Velmora::Win32
{

namespace
{

std::int64_t ToTimeout(std::uint32_t milliseconds)
{
   // Widening to 64 bits keeps long finite waits positive: 0xFFFFFFFE becomes 4294967294, and only
   // kInfinite becomes -1.
   return milliseconds == kInfinite ? -1 : static_cast<std::int64_t>(milliseconds);
}

} // namespace

CEvent::CEvent(void* /*securityAttributes*/, bool manualReset, bool initialState)
{
   Create(manualReset, initialState, nullptr, false);
}

CEvent::CEvent(void* /*securityAttributes*/, bool manualReset, bool initialState,
               const std::wstring& name)
{
   Create(manualReset, initialState, &name, false);
}

CEvent::CEvent(OpenExistingTag, const std::wstring& name)
{
   // Passing true for manualReset gets past the check in Create.
   Create(true, false, &name, true);
}

// Defined here because the header only forward-declares FutexEvent and NamedEvent, and unique_ptr
// needs the complete types to delete them.
CEvent::~CEvent() = default;

void CEvent::Create(bool manualReset, bool initialState, const std::wstring* name,
                    bool openExisting)
{
   if (!manualReset)
   {
      throw CWin32Exception(L"CEvent::Create()", static_cast<std::uint32_t>(EINVAL));
   }
   if (name == nullptr)
   {
      m_unnamed = std::make_unique<Platform::FutexEvent>(initialState);
      // The reference is to the object m_unnamed owns, so that object must stay in place as long
      // as m_event is used.
      m_event = m_unnamed->Ref();
      return;
   }
   const auto mode = openExisting ? Platform::NamedEvent::Mode::OpenExisting
                                  : Platform::NamedEvent::Mode::OpenOrCreate;
   const std::uint32_t error = Platform::NamedEvent::Open(*name, initialState, mode, m_named);
   if (error != 0)
   {
      throw CWin32Exception(L"CEvent::Create()", error);
   }
   m_event = m_named->Ref();
}

void CEvent::Wait() const
{
   if (!Wait(kInfinite))
   {
      // Returning normally here would tell the caller that the event was signalled.
      throw CException(L"CEvent::Wait()", L"Unexpected timeout on infinite wait");
   }
}

bool CEvent::Wait(std::uint32_t milliseconds) const
{
   const std::uint32_t result = m_event.Wait(ToTimeout(milliseconds));
   if (result == Platform::kWAIT_OBJECT_0)
   {
      return true;
   }
   if (result == Platform::kWAIT_TIMEOUT)
   {
      return false;
   }
   throw CWin32Exception(L"CEvent::Wait() - WaitForSingleObject", Platform::GetLastError());
}

void CEvent::Set()
{
   // Set returns its error directly, whereas a failed wait is looked up through GetLastError.
   if (const std::uint32_t error = m_event.Set(); error != 0)
   {
      throw CWin32Exception(L"CEvent::Set()", error);
   }
}

void CEvent::Reset()
{
   if (const std::uint32_t error = m_event.Reset(); error != 0)
   {
      throw CWin32Exception(L"CEvent::Reset()", error);
   }
}

void CEvent::Pulse()
{
   if (const std::uint32_t error = m_event.Pulse(); error != 0)
   {
      throw CWin32Exception(L"CEvent::Pulse()", error);
   }
}

CManualResetEvent::CManualResetEvent(bool initialState) : CEvent(nullptr, true, initialState) {}

CManualResetEvent::CManualResetEvent(const std::wstring& name, bool initialState)
    : CEvent(nullptr, true, initialState, name)
{
}

CManualResetEvent::~CManualResetEvent() = default;

} // namespace Velmora::Win32
