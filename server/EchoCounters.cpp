/*
 * Takes a snapshot of one port's counters from the per-thread sums and renders such a snapshot as
 * text. Both renderings walk the same name table, so an entry changed there changes in both. They
 * read only the values passed in, so one snapshot can feed both.
 */
#include <server/EchoCounters.h>

#include <utility>

namespace Velmora::Kelvane
{

namespace
{

using Named = std::pair<const char*, std::uint64_t>;

// The names both forms use, in the order they are shown.
std::array<Named, 8> Name(const CEchoCounterValues& values)
{
   // The array size must match the entries: a spare element would hold a null name, which the
   // formatters would turn into a string.
   return {{{"connections_accepted", values.accepted},
            {"connections_open", values.open},
            {"connections_refused_at_handshake", values.refusedAtHandshake},
            {"connections_closed_by_timeout", values.closedByTimeout},
            {"messages_echoed", values.messagesEchoed},
            {"messages_refused", values.messagesRefused},
            {"plaintext_bytes_in", values.bytesIn},
            {"plaintext_bytes_out", values.bytesOut}}};
}

} // namespace

CEchoCounterValues CEchoCounters::Read() const
{
   // Summed once, so that all fields come from the same pass.
   const CPerThreadCounters::Values sum = m_counters.Sum();
   const auto at = [&sum](EchoCounter counter) { return sum[static_cast<std::size_t>(counter)]; };
   CEchoCounterValues values;
   values.accepted = at(EchoCounter::ConnectionsAccepted);
   // A close summed before the accept it follows (the blocks are read one
   // after another) must not make the count wrap.
   const std::uint64_t closed = at(EchoCounter::ConnectionsClosed);
   // With 12 accepted and 9 closed, 3 are open; with 5 and 6 the result is 0 instead of 2^64 - 1.
   values.open = values.accepted > closed ? values.accepted - closed : 0;
   values.refusedAtHandshake = at(EchoCounter::ConnectionsRefusedAtHandshake);
   values.closedByTimeout = at(EchoCounter::ConnectionsClosedByTimeout);
   values.messagesEchoed = at(EchoCounter::MessagesEchoed);
   values.messagesRefused = at(EchoCounter::MessagesRefused);
   values.bytesIn = at(EchoCounter::PlaintextBytesIn);
   values.bytesOut = at(EchoCounter::PlaintextBytesOut);
   return values;
}

std::string FormatCounterLines(std::uint16_t port, const CEchoCounterValues& values)
{
   const std::string prefix = "port" + std::to_string(port) + "_";
   std::string text;
   for (const auto& [name, value] : Name(values))
   {
      text += prefix + name + " " + std::to_string(value) + "\n";
   }
   return text;
}

std::string CounterTraceLine(std::uint16_t port, const CEchoCounterValues& values)
{
   std::string line = "Counters of port " + std::to_string(port) + ":";
   // A space before the first entry and a comma before later ones leave no trailing separator.
   const char* separator = " ";
   for (const auto& [name, value] : Name(values))
   {
      line += separator;
      // The conversion is needed because two character pointers cannot be joined with +.
      line += std::string(name) + " " + std::to_string(value);
      separator = ", ";
   }
   return line;
}

} // namespace Velmora::Kelvane
