#pragma once

#include "LoadConnection.h"

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct LoadOptions;

// One load thread: an epoll loop over its share of the connections.
// Constructed and read by the main thread; Run() on its own thread.
class LoadWorker
{
public:
   LoadWorker(const LoadOptions& options, SSL_CTX* context, sockaddr_in address, unsigned firstId,
              unsigned count);
   ~LoadWorker();
   LoadWorker(const LoadWorker&) = delete;
   LoadWorker& operator=(const LoadWorker&) = delete;

   // Connects everything (except in handshake-rate mode), reports readiness
   // through `ready`, waits for `start`, then drives traffic until `stop`.
   void Run(std::atomic<unsigned>& ready, const std::atomic<bool>& start,
            const std::atomic<bool>& stop);

   // Any thread: figures as of the last publication (about every 100 ms).
   std::uint64_t PublishedMessages() const
   {
      return m_publishedMessages.load(std::memory_order_relaxed);
   }

   // After Run() has returned.
   const LoadCounters& Counters() const { return m_counters; }
   const LatencyHistogram& Latencies() const { return m_latencies; }
   const std::string& FirstFailure() const { return m_firstFailure; }

private:
   void Open(unsigned id);
   void Finish(std::size_t slot);
   void Poll(int timeoutMs, bool sending);

   const LoadOptions& m_options;
   SSL_CTX* m_context;
   sockaddr_in m_address;
   unsigned m_firstId;
   unsigned m_nextId;
   int m_epoll = -1;
   std::vector<std::unique_ptr<LoadConnection>> m_connections;
   LoadCounters m_counters;
   LatencyHistogram m_latencies;
   std::string m_firstFailure;
   bool m_measuring = false;
   std::atomic<std::uint64_t> m_publishedMessages{0};
};
