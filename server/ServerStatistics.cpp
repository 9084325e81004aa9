/*
 * Builds the statistics text from two servers' live counters and a pause flag, and traces the
 * counters once more when stopped. The endpoint gets its text by calling back into Lines(), so
 * this class caches no counter values.
 */
#include <server/ServerStatistics.h>

#include <Win32/Exception.h>
#include <server/EchoServer.h>

namespace Velmora::Kelvane
{

// m_endpoint is declared last, so the members its callback reads through this are initialised
// before it and destroyed after it.
CServerStatistics::CServerStatistics(const std::string& instance, const CSocketServer& first,
                                     const CSocketServer& second)
    : m_first(first), m_second(second),
      m_endpoint(StatsSocketPath(instance), [this] { return Lines(); })
{
   if (const std::string failure = m_endpoint.Start(); !failure.empty())
   {
      Win32::Output("Statistics not served - " + failure);
   }
}

CServerStatistics::~CServerStatistics() = default;

std::string CServerStatistics::Lines() const
{
   return std::string("paused ") + (m_paused.load(std::memory_order_relaxed) ? "1" : "0") + "\n" +
          FormatCounterLines(m_first.GetListeningPort(), m_first.GetCounters().Read()) +
          FormatCounterLines(m_second.GetListeningPort(), m_second.GetCounters().Read());
}

void CServerStatistics::StopAndTrace()
{
   m_endpoint.Stop();
   for (const CSocketServer* server : {&m_first, &m_second})
   {
      Win32::Output(CounterTraceLine(server->GetListeningPort(), server->GetCounters().Read()));
   }
}

} // namespace Velmora::Kelvane
