#pragma once

// The counters of one echo server (one port), kept per thread (see
// PerThreadCounters.h) and summed on read, and the two ways they are shown:
// "name value" lines, one per counter, named so that a Prometheus textfile
// collector takes them as they stand ("port5001_connections_accepted 12"),
// and one trace line per port at shutdown.
//
// Bytes are the TLS application data (plain text, length fields included):
// what the peer's messages held and what the server wrote back, echoes and
// refusal texts alike.

#include <server/PerThreadCounters.h>

#include <cstdint>
#include <string>

namespace Velmora::Kelvane
{

enum class EchoCounter : std::uint8_t
{
   ConnectionsAccepted,
   // Handed back to the socket pool, for whatever reason.
   ConnectionsClosed,
   // Closed before the TLS handshake finished: it failed, timed out or the
   // peer went away.
   ConnectionsRefusedAtHandshake,
   // Closed by the handshake or the idle time-out.
   ConnectionsClosedByTimeout,
   // Complete messages handed to the echo workers, which write them back.
   MessagesEchoed,
   // Answered with "Too much data! Go away!".
   MessagesRefused,
   PlaintextBytesIn,
   PlaintextBytesOut,
};

// One port's counters at one moment.
struct CEchoCounterValues
{
   std::uint64_t accepted = 0;
   std::uint64_t open = 0;
   std::uint64_t refusedAtHandshake = 0;
   std::uint64_t closedByTimeout = 0;
   std::uint64_t messagesEchoed = 0;
   std::uint64_t messagesRefused = 0;
   std::uint64_t bytesIn = 0;
   std::uint64_t bytesOut = 0;
};

class CEchoCounters
{
public:
   // Any thread, without a lock shared with other threads (after its first add).
   void Add(EchoCounter counter, std::uint64_t amount = 1)
   {
      m_counters.Add(static_cast<std::size_t>(counter), amount);
   }

   // Any thread: the sums; open connections are those accepted and not yet
   // closed.
   CEchoCounterValues Read() const;

private:
   CPerThreadCounters m_counters;
};

// "port<P>_<name> <value>\n" for each counter.
std::string FormatCounterLines(std::uint16_t port, const CEchoCounterValues& values);

// "Counters of port <P>: connections_accepted 3, ..." for the trace.
std::string CounterTraceLine(std::uint16_t port, const CEchoCounterValues& values);

} // namespace Velmora::Kelvane
