/*
 * Decides which trace lines a quiet server drops and installs that decision as the trace filter.
 * KeepInQuietTrace works on the text alone, while g_quiet lets other code ask whether filtering is
 * on.
 */
#include <server/QuietTrace.h>

#include <Win32/Exception.h>

#include <atomic>

namespace Velmora::Kelvane
{

namespace
{

// Written once per connection, message, buffer, socket or packet.
constexpr std::wstring_view kChatter[] = {
    L"OnSecureConnectionEstablished",
    L"OnConnectionClosing",
    L"OnSecureSocketReleased",
    L"New buffer",
    L"We have a complete message",
    L"OnBufferCreated",
    L"OnBufferAllocated",
    L"OnBufferReleased",
    L"OnBufferDestroyed",
    L"OnSocketCreated",
    L"OnSocketDestroyed",
    L"OnThreadCreated",
    L"OnThreadBeginProcessing",
    L"OnThreadEndProcessing",
    L"OnThreadDestroyed",
};

constexpr std::wstring_view kMessageSizePrefix = L"Message size = ";

std::atomic<bool> g_quiet{false};

bool IsUpperHexDigit(wchar_t c)
{
   return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F');
}

// The dump of an echoed message: lines of "HH HH ... - chars".
bool IsDataDump(std::wstring_view text)
{
   // Two upper-case hex digits and a space are enough, as in "4B 65 - Ke".
   return text.size() >= 3 && IsUpperHexDigit(text[0]) && IsUpperHexDigit(text[1]) &&
          text[2] == L' ';
}

} // namespace

bool KeepInQuietTrace(std::wstring_view text)
{
   for (const std::wstring_view chatter : kChatter)
   {
      // Whole-line comparison: a chatter name with more text after it is kept.
      if (text == chatter)
      {
         return false;
      }
   }
   return !text.starts_with(kMessageSizePrefix) && !IsDataDump(text);
}

void MakeTraceQuiet()
{
   Win32::SetTraceFilter(&KeepInQuietTrace);
   // Set after the filter is installed; with the acquire in IsTraceQuiet, a thread that reads true
   // also sees what was written before this store.
   g_quiet.store(true, std::memory_order_release);
}

bool IsTraceQuiet()
{
   return g_quiet.load(std::memory_order_acquire);
}

} // namespace Velmora::Kelvane
