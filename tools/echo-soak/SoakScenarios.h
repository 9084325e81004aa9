#pragma once

#include "SoakConnection.h"
#include "SoakOptions.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// Totals of the whole soak, updated by every client thread.
struct SoakCounters
{
   std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Kind::Count)> connections{};
   std::atomic<std::uint64_t> messages{0};              // echoes checked and equal
   std::atomic<std::uint64_t> mismatches{0};            // an echo or refusal that differed
   std::atomic<std::uint64_t> unexpectedDisconnects{0}; // an expecting client lost its echo
   std::atomic<std::uint64_t> breaches{0};        // an echo on the second port without a valid cert
   std::atomic<std::uint64_t> refusals{0};        // refusal text and close, as expected
   std::atomic<std::uint64_t> unclosed{0};        // refused, but the server never closed
   std::atomic<std::uint64_t> lingering{0};       // a hostile connection the server left open
   std::atomic<std::uint64_t> connectFailures{0}; // bursts excepted
   std::atomic<std::uint64_t> slowestEchoUs{0};   // one round of a well-behaved client
   // A round that began while another client flooded: the server held that
   // client back, and the others must not wait for it.
   std::atomic<std::uint64_t> slowestEchoDuringFloodUs{0};
   std::atomic<std::uint64_t> floodsWriting{0}; // flood clients writing now, before they read
   std::atomic<std::uint64_t> slowestOpenUs{0}; // connect and handshake of an expecting client
   std::atomic<std::uint64_t> unheldFloods{0};  // a flood the server kept reading past the cap
   std::atomic<std::uint64_t> floodBytes{0};    // flooded and echoed back

   // Stalled handshakes the server reset after its time-out, and those it
   // reset far too early or left open.
   std::atomic<std::uint64_t> handshakeTimeouts{0};
   std::atomic<std::uint64_t> untimedStalls{0};

   static void Raise(std::atomic<std::uint64_t>& slowest, Clock::time_point since)
   {
      const auto us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
      std::uint64_t seen = slowest.load();
      while (us > seen && !slowest.compare_exchange_weak(seen, us))
      {
      }
   }
};

// The client kinds of the soak, one call per connection. Each call is bounded
// by the I/O time-out and the stop flag; thread-safe, as every call uses its
// own connection and only atomics and the failure log are shared.
class SoakScenarios
{
public:
   SoakScenarios(const SoakOptions& options, SoakCounters& counters, const std::atomic<bool>& stop);
   ~SoakScenarios();
   SoakScenarios(const SoakScenarios&) = delete;
   SoakScenarios& operator=(const SoakScenarios&) = delete;

   // Any thread: runs one connection of that kind.
   void Run(Kind kind, std::mt19937_64& random);

   // One fresh well-behaved connection on the given port (0 or 1): true when
   // its echo came back whole. For the liveness check at the end.
   bool ProbeEcho(int portIndex, std::mt19937_64& random);

   // Any thread: notes a failure; the first few are printed at the end.
   void Note(const std::string& text);
   std::vector<std::string> Notes() const;

private:
   struct Target
   {
      int portIndex;
      SSL_CTX* context;
   };

   Target ExpectingTarget(std::mt19937_64& random) const;
   sockaddr_in Address(int portIndex) const;
   std::vector<std::uint8_t> MakeMessages(std::mt19937_64& random, unsigned count) const;
   // Writes `out` in random splits; with `oneByte` one byte per write.
   Io WriteSplit(SoakConnection& connection, const std::vector<std::uint8_t>& out,
                 std::mt19937_64& random, bool oneByte) const;
   // Reads until `expected` has arrived in full, comparing as it goes.
   bool ReadExpected(SoakConnection& connection, const std::vector<std::uint8_t>& expected,
                     std::mt19937_64& random, const char* kind);
   // Reads until the server ends the connection; false on a time-out.
   bool ReadUntilClosed(SoakConnection& connection, std::vector<std::uint8_t>& received,
                        std::chrono::milliseconds timeout) const;
   bool Open(SoakConnection& connection, Kind kind, int portIndex);
   bool Sleep(std::chrono::milliseconds duration) const;

   void WellBehaved(std::mt19937_64& random);
   void Trickle(std::mt19937_64& random);
   void Reset(std::mt19937_64& random);
   void HalfClose(std::mt19937_64& random);
   void Garbage(std::mt19937_64& random);
   void HelloSilence(std::mt19937_64& random);
   void Oversize(std::mt19937_64& random);
   void Unauthorised(Kind kind, std::mt19937_64& random);
   void StalledHandshake(std::mt19937_64& random);
   void Flood(std::mt19937_64& random);

   const SoakOptions& m_options;
   SoakCounters& m_counters;
   const std::atomic<bool>& m_stop;
   std::chrono::milliseconds m_timeout;
   SSL_CTX* m_plain;  // roots only
   SSL_CTX* m_client; // roots and the client certificate
   SSL_CTX* m_rogue;  // roots and the certificate of an unknown root, or null
   mutable std::mutex m_notesLock;
   std::vector<std::string> m_notes;
   std::uint64_t m_noteCount = 0;
};

// The bytes that a refused client receives instead of an echo.
inline constexpr char kRefusalText[] = "Too much data! Go away!\r\n";
