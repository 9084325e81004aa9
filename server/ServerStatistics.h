#pragma once

// kelvane's statistics: whether it is paused ("paused 0" or "paused 1") and
// the counters of its two echo servers, answered to `kelvanectl stats`
// through the instance's statistics endpoint while the server runs; the
// counters are also traced once at shutdown, one line per port.

#include <server/StatsEndpoint.h>

#include <atomic>
#include <string>

namespace Velmora::Kelvane
{

class CSocketServer;

class CServerStatistics
{
public:
   // The main thread, once both servers listen: starts the endpoint of
   // `instance`; a failure is traced ("Statistics not served - ...") and
   // the server runs without it. Both servers must outlive this object.
   CServerStatistics(const std::string& instance, const CSocketServer& first,
                     const CSocketServer& second);

   // The main thread: stops the endpoint (and removes its socket).
   ~CServerStatistics();

   CServerStatistics(const CServerStatistics&) = delete;
   CServerStatistics& operator=(const CServerStatistics&) = delete;

   // Any thread: "name value" lines, the paused state first, then both
   // ports' counters.
   std::string Lines() const;

   // The control loop's thread, once both listeners have stopped (true) or
   // started (false) accepting.
   void SetPaused(bool paused) noexcept { m_paused.store(paused, std::memory_order_relaxed); }

   // The main thread, at shutdown: stops the endpoint and traces one
   // counter line per port (also in a quiet trace).
   void StopAndTrace();

private:
   const CSocketServer& m_first;
   const CSocketServer& m_second;
   std::atomic<bool> m_paused{false};
   CStatsEndpoint m_endpoint;
};

} // namespace Velmora::Kelvane
