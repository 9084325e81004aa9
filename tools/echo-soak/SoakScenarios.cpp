#include "SoakScenarios.h"

#include "SoakHelpers.h"

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace SoakHelpers;

namespace
{

constexpr std::size_t kRefusalLength = sizeof kRefusalText - 1;
constexpr std::size_t kMaxNotes = 20;

} // namespace

SoakScenarios::SoakScenarios(const SoakOptions& options, SoakCounters& counters,
                             const std::atomic<bool>& stop)
    : m_options(options), m_counters(counters), m_stop(stop),
      m_timeout(static_cast<long long>(options.ioTimeout * 1000)),
      m_plain(CreateSoakContext(options.caFile, "")),
      m_client(CreateSoakContext(options.caFile, options.clientCertFile)),
      m_rogue(options.rogueCertFile.empty()
                  ? nullptr
                  : CreateSoakContext(options.caFile, options.rogueCertFile))
{
}

SoakScenarios::~SoakScenarios()
{
   SSL_CTX_free(m_plain);
   SSL_CTX_free(m_client);
   if (m_rogue != nullptr)
   {
      SSL_CTX_free(m_rogue);
   }
}

void SoakScenarios::Note(const std::string& text)
{
   const std::lock_guard<std::mutex> lock(m_notesLock);
   ++m_noteCount;
   if (m_notes.size() < kMaxNotes)
   {
      m_notes.push_back(text);
   }
}

std::vector<std::string> SoakScenarios::Notes() const
{
   const std::lock_guard<std::mutex> lock(m_notesLock);
   std::vector<std::string> notes = m_notes;
   if (m_noteCount > m_notes.size())
   {
      notes.push_back("... and " + std::to_string(m_noteCount - m_notes.size()) + " more");
   }
   return notes;
}

sockaddr_in SoakScenarios::Address(int portIndex) const
{
   sockaddr_in address = m_options.address;
   address.sin_port = htons(m_options.ports[portIndex]);
   return address;
}

SoakScenarios::Target SoakScenarios::ExpectingTarget(std::mt19937_64& random) const
{
   // Either port, with what that port asks for.
   return Chance(random, 50) ? Target{0, m_plain} : Target{1, m_client};
}

bool SoakScenarios::Sleep(std::chrono::milliseconds duration) const
{
   const auto until = Clock::now() + duration;
   while (!m_stop.load(std::memory_order_relaxed) && Clock::now() < until)
   {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
   }
   return !m_stop.load(std::memory_order_relaxed);
}

std::vector<std::uint8_t> SoakScenarios::MakeMessages(std::mt19937_64& random, unsigned count) const
{
   std::vector<std::uint8_t> out;
   for (unsigned i = 0; i < count; ++i)
   {
      std::uint32_t length = 0;
      const unsigned pick = Below(random, 100);
      if (pick < 8)
      {
         length = 0;
      }
      else if (pick < 16)
      {
         length = kMaxPayload;
      }
      else if (pick < 56)
      {
         length = 1 + Below(random, 64);
      }
      else
      {
         length = 1 + Below(random, kMaxPayload);
      }
      AppendLengthField(out, length);
      for (std::uint32_t j = 0; j < length; ++j)
      {
         out.push_back(static_cast<std::uint8_t>(random()));
      }
   }
   return out;
}

Io SoakScenarios::WriteSplit(SoakConnection& connection, const std::vector<std::uint8_t>& out,
                             std::mt19937_64& random, bool oneByte) const
{
   std::size_t offset = 0;
   while (offset < out.size())
   {
      const std::size_t left = out.size() - offset;
      std::size_t chunk = left;
      if (oneByte)
      {
         chunk = 1;
      }
      else
      {
         const unsigned style = Below(random, 100);
         if (style < 50)
         {
            chunk = 1 + Below(random, left);
         }
         else if (style < 70)
         {
            chunk = std::min<std::size_t>(left, 1 + Below(random, 16));
         }
      }
      const Io io = connection.Write(out.data() + offset, chunk);
      if (io != Io::Ok)
      {
         return io;
      }
      offset += chunk;
      if (oneByte && Chance(random, 10))
      {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   }
   return Io::Ok;
}

bool SoakScenarios::ReadExpected(SoakConnection& connection,
                                 const std::vector<std::uint8_t>& expected, std::mt19937_64& random,
                                 const char* kind)
{
   std::vector<std::uint8_t> chunk(4096);
   std::size_t received = 0;
   while (received < expected.size())
   {
      const std::size_t want = Chance(random, 30) ? 1 + Below(random, 16) : 1 + Below(random, 4096);
      std::size_t got = 0;
      const Io io = connection.Read(chunk.data(), want, got);
      if (io != Io::Ok)
      {
         ++m_counters.unexpectedDisconnects;
         Note(std::string(kind) + ": lost after " + std::to_string(received) + " of " +
              std::to_string(expected.size()) + " echoed bytes (" + IoName(io) +
              "): " + connection.ErrorText());
         return false;
      }
      if (received + got > expected.size() ||
          !std::equal(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got),
                      expected.begin() + static_cast<std::ptrdiff_t>(received)))
      {
         ++m_counters.mismatches;
         Note(std::string(kind) + ": echo differs at or after byte " + std::to_string(received) +
              " of " + std::to_string(expected.size()) + ", got " +
              Hex(chunk.data(), std::min<std::size_t>(got, 16)));
         return false;
      }
      received += got;
   }
   return true;
}

bool SoakScenarios::ReadUntilClosed(SoakConnection& connection, std::vector<std::uint8_t>& received,
                                    std::chrono::milliseconds timeout) const
{
   const auto deadline = Clock::now() + timeout;
   std::uint8_t chunk[4096];
   while (Clock::now() < deadline)
   {
      std::size_t got = 0;
      const Io io = connection.Read(chunk, sizeof chunk, got);
      if (io == Io::Ok)
      {
         received.insert(received.end(), chunk, chunk + got);
         continue;
      }
      // Each read waits for the whole I/O time-out at most.
      if (io != Io::Timeout)
      {
         return true;
      }
   }
   return false;
}

bool SoakScenarios::Open(SoakConnection& connection, Kind kind, int portIndex)
{
   const bool expecting = kind == Kind::WellBehaved || kind == Kind::Trickle ||
                          kind == Kind::HalfClose || kind == Kind::Oversize || kind == Kind::Flood;
   const auto started = Clock::now();
   Io io = connection.Connect(Address(portIndex));
   if (io == Io::Ok)
   {
      ++m_counters.connections[static_cast<std::size_t>(kind)];
      io = connection.Handshake();
   }
   if (io == Io::Ok)
   {
      if (expecting)
      {
         SoakCounters::Raise(m_counters.slowestOpenUs, started);
      }
      return true;
   }
   if (expecting)
   {
      ++m_counters.unexpectedDisconnects;
      Note(std::string(KindName(kind)) + ": could not connect to port " +
           std::to_string(m_options.ports[portIndex]) + " (" + IoName(io) +
           "): " + connection.ErrorText());
   }
   else
   {
      ++m_counters.connectFailures;
   }
   return false;
}

void SoakScenarios::Run(Kind kind, std::mt19937_64& random)
{
   switch (kind)
   {
   case Kind::WellBehaved:
      WellBehaved(random);
      break;
   case Kind::Trickle:
      Trickle(random);
      break;
   case Kind::Reset:
      Reset(random);
      break;
   case Kind::HalfClose:
      HalfClose(random);
      break;
   case Kind::Garbage:
      Garbage(random);
      break;
   case Kind::HelloSilence:
      HelloSilence(random);
      break;
   case Kind::Oversize:
      Oversize(random);
      break;
   case Kind::NoCert:
   case Kind::RogueCert:
      Unauthorised(kind, random);
      break;
   case Kind::Stalled:
      StalledHandshake(random);
      break;
   case Kind::Flood:
      Flood(random);
      break;
   case Kind::Burst:
   case Kind::Count:
      break;
   }
}

void SoakScenarios::WellBehaved(std::mt19937_64& random)
{
   const Target target = ExpectingTarget(random);
   SoakConnection connection(target.context, m_timeout);
   if (!Open(connection, Kind::WellBehaved, target.portIndex))
   {
      return;
   }
   const unsigned rounds = 1 + Below(random, 20);
   for (unsigned round = 0; round < rounds && !m_stop.load(std::memory_order_relaxed); ++round)
   {
      // Several messages in flight, written in arbitrary pieces.
      const unsigned count = 1 + Below(random, 8);
      const std::vector<std::uint8_t> out = MakeMessages(random, count);
      const auto started = Clock::now();
      const bool duringFlood = m_counters.floodsWriting.load() != 0;
      const Io io = WriteSplit(connection, out, random, false);
      if (io != Io::Ok)
      {
         ++m_counters.unexpectedDisconnects;
         Note(std::string("well-behaved: write failed (") + IoName(io) +
              "): " + connection.ErrorText());
         return;
      }
      if (!ReadExpected(connection, out, random, "well-behaved"))
      {
         return;
      }
      SoakCounters::Raise(m_counters.slowestEchoUs, started);
      if (duringFlood)
      {
         SoakCounters::Raise(m_counters.slowestEchoDuringFloodUs, started);
      }
      m_counters.messages += count;
   }
   if (Chance(random, 80))
   {
      connection.CloseGracefully();
   }
}

void SoakScenarios::Trickle(std::mt19937_64& random)
{
   const Target target = ExpectingTarget(random);
   SoakConnection connection(target.context, m_timeout);
   if (!Open(connection, Kind::Trickle, target.portIndex))
   {
      return;
   }
   std::vector<std::uint8_t> out;
   const unsigned count = 1 + Below(random, 3);
   for (unsigned i = 0; i < count; ++i)
   {
      const std::uint32_t length = Below(random, 100);
      AppendLengthField(out, length);
      for (std::uint32_t j = 0; j < length; ++j)
      {
         out.push_back(static_cast<std::uint8_t>(random()));
      }
   }
   const Io io = WriteSplit(connection, out, random, true);
   if (io != Io::Ok)
   {
      ++m_counters.unexpectedDisconnects;
      Note(std::string("trickle: write failed (") + IoName(io) + "): " + connection.ErrorText());
      return;
   }
   if (ReadExpected(connection, out, random, "trickle"))
   {
      m_counters.messages += count;
      connection.CloseGracefully();
   }
}

void SoakScenarios::HalfClose(std::mt19937_64& random)
{
   const Target target = ExpectingTarget(random);
   SoakConnection connection(target.context, m_timeout);
   if (!Open(connection, Kind::HalfClose, target.portIndex))
   {
      return;
   }
   const unsigned count = 1 + Below(random, 4);
   const std::vector<std::uint8_t> out = MakeMessages(random, count);
   if (WriteSplit(connection, out, random, false) != Io::Ok)
   {
      ++m_counters.unexpectedDisconnects;
      Note("half-close: write failed: " + connection.ErrorText());
      return;
   }
   // Our side is done; the server still owes the echoes of what it received.
   connection.ShutdownSend();
   if (ReadExpected(connection, out, random, "half-close"))
   {
      m_counters.messages += count;
      std::vector<std::uint8_t> extra;
      if (!ReadUntilClosed(connection, extra, m_timeout))
      {
         ++m_counters.lingering;
         Note("note: half-close: echoed, but still open after the I/O time-out");
      }
      else if (!extra.empty())
      {
         ++m_counters.mismatches;
         Note("half-close: " + std::to_string(extra.size()) + " bytes after the echoes");
      }
   }
}

void SoakScenarios::Oversize(std::mt19937_64& random)
{
   static constexpr std::uint32_t kLengths[] = {
       kMaxPayload + 1, kMaxPayload + 4, 1024,       4096,       65535,     65536,
       1U << 24,        0x7FFFFFFF,      0x80000000, 0xFFFFFFFC, 0xFFFFFFFF};
   const Target target = ExpectingTarget(random);
   SoakConnection connection(target.context, m_timeout);
   if (!Open(connection, Kind::Oversize, target.portIndex))
   {
      return;
   }
   // A few good messages first: their echoes come before the refusal.
   const unsigned good = Below(random, 3);
   std::vector<std::uint8_t> prefix = MakeMessages(random, good);
   std::vector<std::uint8_t> bad;
   const std::size_t pick = Below(random, std::size(kLengths) + 1);
   AppendLengthField(bad, pick < std::size(kLengths)
                              ? kLengths[pick]
                              : kMaxPayload + 1 + Below(random, 0xFFFFFFFFULL - kMaxPayload));
   // What follows the refused length field is never looked at; sent in the
   // same record, so that nothing reaches the server after it has closed.
   const std::size_t trailing = Below(random, 64);
   for (std::size_t i = 0; i < trailing; ++i)
   {
      bad.push_back(static_cast<std::uint8_t>(random()));
   }
   Io io = WriteSplit(connection, prefix, random, false);
   if (io == Io::Ok)
   {
      io = connection.Write(bad.data(), bad.size());
   }
   if (io != Io::Ok)
   {
      ++m_counters.unexpectedDisconnects;
      Note(std::string("oversize: write failed (") + IoName(io) + "): " + connection.ErrorText());
      return;
   }
   std::vector<std::uint8_t> expected = prefix;
   expected.insert(expected.end(), kRefusalText, kRefusalText + kRefusalLength);
   std::vector<std::uint8_t> received;
   const bool closed = ReadUntilClosed(connection, received, m_timeout);
   if (received != expected)
   {
      ++m_counters.mismatches;
      const std::size_t shown =
          std::min<std::size_t>(received.size() - std::min(received.size(), prefix.size()), 32);
      Note("oversize (length field " + Hex(bad.data(), 4) + "after " + std::to_string(good) +
           " messages): expected " + std::to_string(expected.size()) +
           " bytes ending in the refusal, got " + std::to_string(received.size()) +
           (closed ? "" : " without a close") + ": " +
           Hex(received.data() + (received.size() - shown), shown));
      return;
   }
   m_counters.messages += good;
   if (!closed)
   {
      ++m_counters.unclosed;
      Note("oversize: refusal received, but the server kept the connection open");
      return;
   }
   ++m_counters.refusals;
}

bool SoakScenarios::ProbeEcho(int portIndex, std::mt19937_64& random)
{
   SoakConnection connection(portIndex == 0 ? m_plain : m_client, m_timeout);
   if (!Open(connection, Kind::WellBehaved, portIndex))
   {
      return false;
   }
   const std::vector<std::uint8_t> out = MakeMessages(random, 3);
   if (connection.Write(out.data(), out.size()) != Io::Ok ||
       !ReadExpected(connection, out, random, "final probe"))
   {
      return false;
   }
   m_counters.messages += 3;
   connection.CloseGracefully();
   return true;
}
