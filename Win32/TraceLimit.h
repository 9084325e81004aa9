#pragma once

// A bound on repeated failure lines of one kind. A peer can make the server
// fail as often as it can connect (a failed handshake per junk connection),
// and a trace line per failure fills the disk: a CTraceLimit lets the first
// few lines of its kind through in each second and counts the rest, which
// one line "... and N more like it" reports once the second is over: before
// the next line of its kind, with the first trace line of any kind after
// that second, or at FlushTraceLimits(). So one kind writes at most
// linesPerSecond + 1 lines a second, however often it fails.
//
// The kind is the limiter, not the text: lines that differ only in a peer's
// address or an error's detail still count as one kind.

#include <cstdint>
#include <mutex>
#include <string_view>

namespace Velmora::Win32
{

class CTraceLimit
{
public:
   inline static constexpr unsigned kDefaultLinesPerSecond = 5;

   // Any thread, usually once for a static limiter; registers it, so that
   // the trace and FlushTraceLimits can report what it held back.
   explicit CTraceLimit(unsigned linesPerSecond = kDefaultLinesPerSecond);

   // Once no thread traces through it: reports what it still holds back.
   ~CTraceLimit();

   CTraceLimit(const CTraceLimit&) = delete;
   CTraceLimit& operator=(const CTraceLimit&) = delete;

   // Any thread: Output(text) if fewer than linesPerSecond lines of this
   // kind have been traced in the current second, else counts it. No lock
   // is held while tracing.
   void Output(std::wstring_view text);

   // Any thread: traces "... and N more like it" for the lines held back so
   // far, if any (and the second they fell in is over, unless `now`).
   void Flush(bool now = true);

   // Any thread: what Flush(now) would report, taken (and forgotten) without
   // tracing it.
   std::uint64_t TakeHeld(bool now);

private:
   using Nanoseconds = std::int64_t;

   // Under m_lock: the number held back in a second that is over by `at`
   // (then forgotten), or 0.
   std::uint64_t TakeHeldBefore(Nanoseconds at);

   const unsigned m_linesPerSecond;
   std::mutex m_lock;
   Nanoseconds m_windowStart = 0;
   unsigned m_inWindow = 0;
   std::uint64_t m_held = 0;
};

// Any thread, e.g. at shutdown: every limiter reports what it holds back.
void FlushTraceLimits();

namespace Detail
{
// The trace, at the start of every line, before its lock is taken: reports
// what the limiters held back in seconds that are over. Cheap (one atomic
// load) while nothing is held back.
void FlushDueTraceLimits();
} // namespace Detail

} // namespace Velmora::Win32
