#pragma once

// The debugger output channel. Linux has none: text goes to standard error
// while a debugger (a tracer, TracerPid in /proc/self/status) is attached, and
// nowhere otherwise. A capture lets tests see everything sent, attached or not.

#include <cstddef>
#include <string>
#include <string_view>

namespace Velmora::Platform
{

// Any thread: sends `text` (UTF-8, written as it is) to the channel.
void WriteToDebugger(std::string_view text);

// Any thread: true if a tracer is attached now (re-read at most about once a
// second).
bool IsDebuggerAttached();

// While a capture lives, every text sent to the channel is also appended to
// it. Captures nest; the newest one receives. Construct and destroy on one
// thread; Text() on any thread.
class DebuggerCapture
{
public:
   DebuggerCapture();
   ~DebuggerCapture();

   DebuggerCapture(const DebuggerCapture&) = delete;
   DebuggerCapture& operator=(const DebuggerCapture&) = delete;

   std::string Text() const;

   // Called by the channel with its lock held.
   void Append(std::string_view text);

private:
   DebuggerCapture* m_previous;
   std::string m_text;
};

} // namespace Velmora::Platform
