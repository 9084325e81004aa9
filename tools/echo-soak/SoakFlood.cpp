// The client that floods: messages as fast as the server takes them, reading
// nothing, until the server has stopped reading it (its writes make no
// progress for a while); then it reads every echo back, finishing the
// message it was writing, and checks each byte. A server without
// back-pressure keeps reading such a client for ever, and the flood ends at
// a cap instead, which counts as a failure.

#include "SoakScenarios.h"

#include "SoakHelpers.h"

#include <atomic>
#include <vector>

using namespace SoakHelpers;

namespace
{

constexpr std::size_t kMessageSize = kMaxPayload + 4;
// Far beyond what the kernel's buffers on both sides and the server's bound
// together hold.
constexpr std::uint64_t kCapBytes = std::uint64_t{64} << 20;
constexpr auto kLongestFlood = std::chrono::seconds(8);
// Writes that make no progress this long: the server holds the flood back.
constexpr auto kStall = std::chrono::seconds(1);
constexpr auto kPatience = std::chrono::milliseconds(20);

// Counts a flood client among those writing, from its connection until it
// starts reading its echoes (or gives up).
class FloodWriting
{
public:
   explicit FloodWriting(std::atomic<std::uint64_t>& writing) : m_writing(writing) { ++m_writing; }
   ~FloodWriting() { End(); }
   FloodWriting(const FloodWriting&) = delete;
   FloodWriting& operator=(const FloodWriting&) = delete;

   void End()
   {
      if (!m_ended)
      {
         m_ended = true;
         --m_writing;
      }
   }

private:
   std::atomic<std::uint64_t>& m_writing;
   bool m_ended = false;
};

// Byte `offset` of the flood stream keyed by `salt`: every message is the
// largest the server accepts, its payload numbered and patterned, so that
// the echoes can be checked without keeping what was sent.
std::uint8_t FloodByte(std::uint64_t salt, std::uint64_t offset)
{
   const std::uint64_t k = offset / kMessageSize;
   const std::uint64_t at = offset % kMessageSize;
   if (at < 4)
   {
      return static_cast<std::uint8_t>((kMaxPayload >> (8 * (3 - at))) & 0xFF);
   }
   if (at < 12)
   {
      return static_cast<std::uint8_t>((k >> (8 * (11 - at))) & 0xFF);
   }
   return static_cast<std::uint8_t>((salt >> (k % 57)) + k * 31 + at * 7);
}

void FillMessage(std::vector<std::uint8_t>& message, std::uint64_t salt, std::uint64_t k)
{
   for (std::size_t i = 0; i < kMessageSize; ++i)
   {
      message[i] = FloodByte(salt, k * kMessageSize + i);
   }
}

} // namespace

void SoakScenarios::Flood(std::mt19937_64& random)
{
   const Target target = ExpectingTarget(random);
   SoakConnection connection(target.context, m_timeout);
   if (!Open(connection, Kind::Flood, target.portIndex))
   {
      return;
   }
   const std::uint64_t salt = random();
   std::vector<std::uint8_t> message(kMessageSize);
   std::uint64_t sent = 0;
   bool writing = false;

   const auto started = Clock::now();
   auto progressed = started;
   bool held = false;
   FloodWriting flooding(m_counters.floodsWriting);
   while (!m_stop.load(std::memory_order_relaxed) && sent * kMessageSize < kCapBytes &&
          Clock::now() - started < kLongestFlood)
   {
      if (!writing)
      {
         FillMessage(message, salt, sent);
         writing = true;
      }
      const Io io = connection.WriteWithin(message.data(), message.size(), kPatience);
      if (io == Io::Ok)
      {
         ++sent;
         writing = false;
         progressed = Clock::now();
         continue;
      }
      if (io != Io::Timeout)
      {
         ++m_counters.unexpectedDisconnects;
         Note(std::string("flood: write failed after ") + std::to_string(sent) + " messages (" +
              IoName(io) + "): " + connection.ErrorText());
         return;
      }
      if (Clock::now() - progressed >= kStall)
      {
         held = true;
         break;
      }
   }
   if (!held && sent * kMessageSize >= kCapBytes)
   {
      ++m_counters.unheldFloods;
      Note("flood: the server read " + std::to_string(sent * kMessageSize) +
           " bytes without ever holding the client back");
   }

   flooding.End();

   // Every echo, in order, while the message begun is finished.
   const auto deadline = Clock::now() + m_timeout;
   std::vector<std::uint8_t> chunk(16384);
   std::uint64_t checked = 0;
   while (writing || checked < sent * kMessageSize)
   {
      if (Clock::now() > deadline)
      {
         ++m_counters.unexpectedDisconnects;
         Note("flood: echoes stopped after " + std::to_string(checked) + " of " +
              std::to_string(sent * kMessageSize) + " bytes" +
              (writing ? ", the last message still unwritten" : ""));
         return;
      }
      if (writing)
      {
         // Without waiting: the echoes must be read for the server to read on.
         const Io io =
             connection.WriteWithin(message.data(), message.size(), std::chrono::milliseconds(0));
         if (io == Io::Ok)
         {
            ++sent;
            writing = false;
         }
         else if (io != Io::Timeout)
         {
            ++m_counters.unexpectedDisconnects;
            Note(std::string("flood: last write failed (") + IoName(io) +
                 "): " + connection.ErrorText());
            return;
         }
      }
      std::size_t got = 0;
      const Io io = connection.ReadWithin(chunk.data(), chunk.size(), got, kPatience);
      if (io != Io::Ok && io != Io::Timeout)
      {
         ++m_counters.unexpectedDisconnects;
         Note("flood: lost after " + std::to_string(checked) + " of " +
              std::to_string(sent * kMessageSize) + " echoed bytes (" + IoName(io) +
              "): " + connection.ErrorText());
         return;
      }
      for (std::size_t i = 0; i < got; ++i, ++checked)
      {
         if (chunk[i] != FloodByte(salt, checked))
         {
            ++m_counters.mismatches;
            Note("flood: echo differs at byte " + std::to_string(checked) + ", got " +
                 Hex(chunk.data() + i, std::min<std::size_t>(got - i, 16)));
            return;
         }
      }
   }
   m_counters.messages += sent;
   m_counters.floodBytes += checked;
   connection.CloseGracefully();
}
