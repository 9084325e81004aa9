#pragma once

// kelvane's statistics: the counters of its two echo servers, answered to
// `kelvanectl stats` through the instance's statistics endpoint while the
// server runs, and traced once at shutdown, one line per port.

#include <server/StatsEndpoint.h>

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

   // Any thread: "name value" lines for both ports.
   std::string Lines() const;

   // The main thread, at shutdown: stops the endpoint and traces one
   // counter line per port (also in a quiet trace).
   void StopAndTrace();

private:
   const CSocketServer& m_first;
   const CSocketServer& m_second;
   CStatsEndpoint m_endpoint;
};

} // namespace Velmora::Kelvane
