#include <Win32/TraceLimit.h>

#include <Win32/Exception.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Win32
{

namespace
{

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t Now()
{
   return std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

struct Registry
{
   std::mutex lock;
   std::vector<CTraceLimit*> limits;
   // The earliest end of a second in which some limiter held lines back, or
   // 0 when none holds any: what the trace looks at on every line.
   std::atomic<std::int64_t> due{0};
};

Registry& TheRegistry()
{
   // Never destroyed: static limiters unregister during exit.
   static Registry* registry = new Registry;
   return *registry;
}

// Makes `at` the time to report by, unless an earlier one is set.
void ReportBy(std::int64_t at)
{
   std::atomic<std::int64_t>& due = TheRegistry().due;
   std::int64_t seen = due.load(std::memory_order_relaxed);
   while ((seen == 0 || at < seen) &&
          !due.compare_exchange_weak(seen, at, std::memory_order_relaxed))
   {
   }
}

void TraceHeld(std::uint64_t held)
{
   if (held != 0)
   {
      Output(L"... and " + std::to_wstring(held) + L" more like it");
   }
}

} // namespace

CTraceLimit::CTraceLimit(unsigned linesPerSecond) : m_linesPerSecond(linesPerSecond)
{
   Registry& registry = TheRegistry();
   std::lock_guard lock(registry.lock);
   registry.limits.push_back(this);
}

CTraceLimit::~CTraceLimit()
{
   {
      Registry& registry = TheRegistry();
      std::lock_guard lock(registry.lock);
      registry.limits.erase(std::remove(registry.limits.begin(), registry.limits.end(), this),
                            registry.limits.end());
   }
   Flush();
}

std::uint64_t CTraceLimit::TakeHeldBefore(Nanoseconds at)
{
   if (at - m_windowStart < kSecond)
   {
      return 0;
   }
   m_inWindow = 0;
   m_windowStart = at;
   return std::exchange(m_held, 0);
}

void CTraceLimit::Output(std::wstring_view text)
{
   const Nanoseconds now = Now();
   std::uint64_t held = 0;
   bool trace = false;
   {
      std::lock_guard lock(m_lock);
      held = TakeHeldBefore(now);
      trace = m_inWindow < m_linesPerSecond;
      if (trace)
      {
         ++m_inWindow;
      }
      else if (m_held++ == 0)
      {
         ReportBy(m_windowStart + kSecond);
      }
   }
   // What was held back belongs in front of what comes now.
   TraceHeld(held);
   if (trace)
   {
      Win32::Output(text);
   }
}

void CTraceLimit::Flush(bool now)
{
   TraceHeld(TakeHeld(now));
}

std::uint64_t CTraceLimit::TakeHeld(bool now)
{
   std::lock_guard lock(m_lock);
   if (now)
   {
      return std::exchange(m_held, 0);
   }
   const std::uint64_t held = TakeHeldBefore(Now());
   if (m_held != 0)
   {
      ReportBy(m_windowStart + kSecond);
   }
   return held;
}

namespace
{

void FlushAll(bool now)
{
   Registry& registry = TheRegistry();
   std::vector<std::uint64_t> held;
   {
      // Under the registry's lock, so that no limiter is destroyed meanwhile;
      // the summaries are traced once it is let go.
      std::lock_guard lock(registry.lock);
      // A limiter still holding lines of a second that is not over sets the
      // time again.
      registry.due.store(0, std::memory_order_relaxed);
      for (CTraceLimit* limit : registry.limits)
      {
         held.push_back(limit->TakeHeld(now));
      }
   }
   for (const std::uint64_t count : held)
   {
      TraceHeld(count);
   }
}

} // namespace

void FlushTraceLimits()
{
   FlushAll(true);
}

namespace Detail
{

void FlushDueTraceLimits()
{
   std::atomic<std::int64_t>& due = TheRegistry().due;
   std::int64_t at = due.load(std::memory_order_relaxed);
   // Only one caller flushes for a given time; the summaries it traces come
   // through here again and find nothing due.
   if (at == 0 || Now() < at || !due.compare_exchange_strong(at, 0, std::memory_order_relaxed))
   {
      return;
   }
   FlushAll(false);
}

} // namespace Detail

} // namespace Velmora::Win32
