#pragma once

#include "LatencyHistogram.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct LoadOptions;

using Clock = std::chrono::steady_clock;

// Counters of one load thread, read by the progress line while the run goes on.
struct LoadCounters
{
   std::uint64_t messages = 0;
   std::uint64_t payloadBytes = 0;
   std::uint64_t handshakes = 0;
   std::uint64_t mismatches = 0;
   std::uint64_t failures = 0; // connections lost or refused while they should have echoed
};

// One client connection driven by a load thread's epoll loop: connects,
// optionally runs a TLS handshake, keeps k framed messages in flight and
// checks each echo against the message it sent. Single-threaded: only its
// load thread touches it.
class LoadConnection
{
public:
   LoadConnection(const LoadOptions& options, SSL_CTX* context, std::uint32_t id);
   ~LoadConnection();
   LoadConnection(const LoadConnection&) = delete;
   LoadConnection& operator=(const LoadConnection&) = delete;

   // Starts a non-blocking connect; returns the descriptor to watch, or -1.
   int Connect(const struct sockaddr_storage& address);

   // Makes whatever progress the socket allows. Returns false once the
   // connection is finished (closed by us or lost); `Failed()` tells which.
   bool OnReady(bool sending, LatencyHistogram& latencies, LoadCounters& counters);

   bool Established() const { return m_state == State::Running; }
   // Whether the loop must hear of the socket becoming writable: while it
   // connects or handshakes, and while sent bytes wait for room. Otherwise
   // every acknowledgement from the server would wake the loop for nothing.
   bool WantsWritable() const { return m_state != State::Running || m_outOffset < m_out.size(); }
   bool Failed() const { return m_failed; }
   int Descriptor() const { return m_fd; }
   std::uint32_t Id() const { return m_id; }
   const std::string& FailureText() const { return m_failureText; }
   // Messages sent whose echo has not come back whole yet.
   std::size_t InFlight() const { return m_inFlight.size(); }
   // Ends the connection as failed, for `text`.
   void GiveUp(const std::string& text) { Fail(text); }

private:
   enum class State
   {
      Connecting,
      Handshaking,
      Running,
      Done
   };

   bool Fail(const std::string& text);
   bool FinishConnect();
   bool Handshake(LoadCounters& counters);
   void QueueMessages(bool sending);
   bool Flush();
   bool Receive(LatencyHistogram& latencies, LoadCounters& counters, bool sending);
   bool ConsumeFrames(LatencyHistogram& latencies, LoadCounters& counters, bool sending);
   void FillPattern(std::uint64_t sequence, std::uint8_t* out, std::size_t length) const;

   const LoadOptions& m_options;
   SSL_CTX* m_context;
   SSL* m_ssl = nullptr;
   std::uint32_t m_id;
   int m_fd = -1;
   State m_state = State::Connecting;
   bool m_failed = false;
   std::string m_failureText;

   std::vector<std::uint8_t> m_out; // bytes queued for sending (plain text under TLS)
   std::size_t m_outOffset = 0;
   std::vector<std::uint8_t> m_in; // received bytes not yet framed
   std::size_t m_inOffset = 0;
   std::vector<std::uint8_t> m_expected; // the payload an echo must carry

   struct Sent
   {
      std::uint64_t sequence;
      Clock::time_point when;
   };
   std::deque<Sent> m_inFlight;
   std::uint64_t m_nextSequence = 0;
   std::uint64_t m_sentTotal = 0;
   std::uint64_t m_echoed = 0;
   Clock::time_point m_connectStarted;
};
