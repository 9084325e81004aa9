#pragma once

// The trace of a quiet server (--quiet): failures and the start and end of
// the server stay, the lines written for every connection, message, buffer,
// socket and I/O packet go. Unknown lines stay, so that no failure report is
// ever lost.

#include <string_view>

namespace Velmora::Kelvane
{

// Any thread: false for a line of per-connection or per-message chatter
// (text without the thread-id prefix).
bool KeepInQuietTrace(std::wstring_view text);

// The main thread, before the server is built: from now on the trace keeps
// only the lines KeepInQuietTrace keeps.
void MakeTraceQuiet();

// Any thread: true once MakeTraceQuiet has run. A line that the quiet trace
// drops in any case (a message's dump, its size) is then not even formatted.
bool IsTraceQuiet();

} // namespace Velmora::Kelvane
