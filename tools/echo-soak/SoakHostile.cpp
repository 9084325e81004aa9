// The kinds of client that misbehave without expecting an echo: resets in
// the middle of a message, garbage instead of a ClientHello, a ClientHello
// and then silence, and the second port without a valid certificate.

#include "SoakScenarios.h"

#include "SoakHelpers.h"

#include <thread>

using namespace SoakHelpers;

// Plays a normal client for zero to two rounds, then leaves in the middle of a message. Trouble
// during the rounds counts against the server, while nothing after the last round is checked,
// since no echo is due for a message cut short.
void SoakScenarios::Reset(std::mt19937_64& random)
{
   const Target target = ExpectingTarget(random);
   SoakConnection connection(target.context, m_timeout);
   if (!Open(connection, Kind::Reset, target.portIndex))
   {
      return;
   }
   // Up to two good rounds first, checked like any other echo.
   const unsigned rounds = Below(random, 3);
   for (unsigned round = 0; round < rounds; ++round)
   {
      const unsigned count = 1 + Below(random, 3);
      const std::vector<std::uint8_t> out = MakeMessages(random, count);
      const Io io = WriteSplit(connection, out, random, false);
      if (io != Io::Ok)
      {
         // Nothing has been cut or reset yet, so the server had no reason to drop this connection.
         ++m_counters.unexpectedDisconnects;
         Note(std::string("reset: write before the reset failed (") + IoName(io) +
              "): " + connection.ErrorText());
         return;
      }
      if (!ReadExpected(connection, out, random, "reset (before the reset)"))
      {
         return;
      }
      // Counted only once the echo of the whole round has been read and found right.
      m_counters.messages += count;
   }
   // Then part of a message, and the reset.
   std::vector<std::uint8_t> out = MakeMessages(random, 1);
   // Keeps at least one byte and drops at least one, so the message stays incomplete: of 24 bytes,
   // 1 to 23 remain. The inner condition keeps the limit given to Below from being 0.
   out.resize(1 + Below(random, out.size() > 1 ? out.size() - 1 : 1));
   // The pause of up to 19 ms, taken about half the time, lets the part arrive before the reset;
   // without it the reset follows straight on the write.
   if (connection.Write(out.data(), out.size()) == Io::Ok && Chance(random, 50))
   {
      std::this_thread::sleep_for(std::chrono::milliseconds(Below(random, 20)));
   }
   connection.CloseAbortively();
}

// Writes bytes that are no TLS greeting to either port and expects the server to close. The null
// context keeps this client on plain TCP, so the bytes reach the server as they are.
void SoakScenarios::Garbage(std::mt19937_64& random)
{
   const int portIndex = static_cast<int>(Below(random, 2));
   SoakConnection connection(nullptr, m_timeout);
   if (!Open(connection, Kind::Garbage, portIndex))
   {
      return;
   }
   std::vector<std::uint8_t> out;
   const unsigned style = Below(random, 100);
   // Out of 100 draws, about 30 begin with the record header, 10 with an HTTP request, and the
   // other 60 are random from the first byte.
   if (style < 30)
   {
      // A handshake record header, then nonsense.
      out = {0x16, 0x03, 0x01, static_cast<std::uint8_t>(random()),
             static_cast<std::uint8_t>(random())};
   }
   else if (style < 40)
   {
      const char request[] = "GET / HTTP/1.0\r\n\r\n";
      // The - 1 leaves out the string's terminating zero.
      out.assign(request, request + sizeof request - 1);
   }
   const std::size_t length = 1 + Below(random, 2000);
   for (std::size_t i = 0; i < length; ++i)
   {
      out.push_back(static_cast<std::uint8_t>(random()));
   }
   // A failed write is not counted: the server may close as soon as it has seen enough of the
   // garbage.
   if (connection.Write(out.data(), out.size()) == Io::Ok)
   {
      std::vector<std::uint8_t> received;
      if (!ReadUntilClosed(connection, received, std::chrono::milliseconds(5000)))
      {
         ++m_counters.lingering;
         Note("note: garbage of " + std::to_string(out.size()) + " bytes starting " +
              Hex(out.data(), 6) + "on port " + std::to_string(m_options.ports[portIndex]) +
              ": still open after 5 s");
      }
   }
   if (Chance(random, 50))
   {
      connection.CloseAbortively();
   }
}

// Leaves the server waiting in a handshake that this side never finishes.
void SoakScenarios::HelloSilence(std::mt19937_64& random)
{
   const int portIndex = static_cast<int>(Below(random, 2));
   // Each port gets the context that suits it, so that silence is the only thing wrong with this
   // client.
   SoakConnection connection(portIndex == 0 ? m_plain : m_client, m_timeout);
   Io io = connection.Connect(Address(portIndex));
   if (io != Io::Ok)
   {
      ++m_counters.connectFailures;
      return;
   }
   ++m_counters.connections[static_cast<std::size_t>(Kind::HelloSilence)];
   // The result is ignored because the client goes silent next, whatever came of the hello.
   connection.StartHandshake();
   // 200 to 3199 ms of silence.
   Sleep(std::chrono::milliseconds(200 + Below(random, 3000)));
   if (Chance(random, 50))
   {
      connection.CloseAbortively();
   }
}

// Tries the second port with no certificate, or with the rogue one, and then sends real messages.
// Being refused at the handshake, at the write or before the first reply byte is the expected
// outcome; a single byte in reply is a breach.
void SoakScenarios::Unauthorised(Kind kind, std::mt19937_64& random)
{
   SoakConnection connection(kind == Kind::NoCert ? m_plain : m_rogue, m_timeout);
   Io io = connection.Connect(Address(1));
   if (io != Io::Ok)
   {
      ++m_counters.connectFailures;
      return;
   }
   ++m_counters.connections[static_cast<std::size_t>(kind)];
   if (Chance(random, 30))
   {
      // Must come before the handshake, which settles the version. With TLS 1.2 the server checks
      // the certificate within the handshake, so both ways of being refused get exercised.
      connection.LimitToTls12();
   }
   // Under TLS 1.3 the client's side of the handshake completes before the
   // server has looked at the certificate; the refusal comes as an alert.
   if (connection.Handshake() != Io::Ok)
   {
      // A refusal, which is what this client wants, so nothing is counted.
      return;
   }
   const std::vector<std::uint8_t> out = MakeMessages(random, 1 + Below(random, 3));
   if (connection.Write(out.data(), out.size()) != Io::Ok)
   {
      return;
   }
   std::vector<std::uint8_t> received;
   // Collects whatever arrives until the close, so a reply followed by a close is still noticed
   // below.
   const bool closed = ReadUntilClosed(connection, received, std::chrono::milliseconds(5000));
   if (!received.empty())
   {
      ++m_counters.breaches;
      Note(std::string(KindName(kind)) + ": the second port answered with " +
           std::to_string(received.size()) +
           " bytes: " + Hex(received.data(), std::min<std::size_t>(received.size(), 16)));
   }
   // Checked apart from the breach: a server that answers and also stays open counts under both.
   if (!closed)
   {
      ++m_counters.lingering;
      Note(std::string("note: ") + KindName(kind) + ": still open 5 s after its message");
   }
}
