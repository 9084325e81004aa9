#pragma once

#include "LoadConnection.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct LoadOptions;

// One load process's loop: an epoll loop over its share of the connections.
// Single-threaded; the flags and the published count it is given live in
// memory shared with the controlling process, which reads them while Run()
// goes on.
class LoadWorker
{
public:
   LoadWorker(const LoadOptions& options, SSL_CTX* context, sockaddr_storage address,
              unsigned firstId, unsigned count);
   ~LoadWorker();
   LoadWorker(const LoadWorker&) = delete;
   LoadWorker& operator=(const LoadWorker&) = delete;

   // Connects everything (except in handshake-rate mode), reports readiness
   // through `ready`, waits for `start`, then drives traffic until `stop`,
   // storing its message count into `published` about every 100 ms. Sets
   // `failed` at its first failed connection, so that the run can end early.
   void Run(std::atomic<unsigned>& ready, const std::atomic<bool>& start,
            const std::atomic<bool>& stop, std::atomic<bool>& failed,
            std::atomic<std::uint64_t>& published);

   // After Run() has returned.
   const LoadCounters& Counters() const { return m_counters; }
   const LatencyHistogram& Latencies() const { return m_latencies; }
   const std::string& FirstFailure() const { return m_firstFailure; }
   // CPU time (user and system) this process spent while traffic ran.
   double CpuSeconds() const { return m_cpuSeconds; }

private:
   void Open(unsigned id);
   void RecordFailure(const LoadConnection& connection);
   void Finish(std::size_t slot);
   void Poll(int timeoutMs, bool sending);
   // After the run: waits (bounded) for the echoes still on their way, out
   // of the measured figures; a connection still missing some then counts
   // a mismatch and fails, so that a lost or short echo never passes.
   void AwaitOutstandingEchoes();
   // Drives one connection, finishing it when it is done, and keeps its
   // epoll interest in step with what it waits for.
   void Drive(std::size_t slot, bool sending);

   const LoadOptions& m_options;
   SSL_CTX* m_context;
   sockaddr_storage m_address;
   unsigned m_firstId;
   unsigned m_nextId;
   int m_epoll = -1;
   std::vector<std::unique_ptr<LoadConnection>> m_connections;
   std::vector<bool> m_watchingWritable; // per slot: EPOLLOUT in its interest
   LoadCounters m_counters;
   LatencyHistogram m_latencies;
   std::string m_firstFailure;
   bool m_measuring = false;
   std::atomic<bool>* m_failed = nullptr;
   double m_cpuSeconds = 0;
};
