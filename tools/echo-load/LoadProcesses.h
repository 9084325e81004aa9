#pragma once

#include "LatencyHistogram.h"
#include "LoadConnection.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct LoadOptions;

// What one load process reports when its run has ended.
struct LoadResult
{
   LoadCounters counters;
   LatencyHistogram latencies;
   double cpuSeconds = 0; // user + system time while traffic ran
   std::string firstFailure;
};

// The load processes of one run, one per load thread of the options, each
// with its own share of the connections, its own OpenSSL state and its own
// epoll loop, so that no lock inside the TLS library is shared between them.
// They are forked before this process touches OpenSSL or starts a thread;
// start, stop, failure and progress travel through a shared memory block,
// and each result comes back over a pipe. Used by the main thread only.
class LoadProcesses
{
public:
   // Forks the processes, which start connecting at once. Exits with 2 when
   // the system refuses the memory, a pipe or a process.
   LoadProcesses(const LoadOptions& options, const sockaddr_storage& address);

   // Ends any process still running (its own children only, by pid).
   ~LoadProcesses();

   LoadProcesses(const LoadProcesses&) = delete;
   LoadProcesses& operator=(const LoadProcesses&) = delete;

   // Waits until every process has its connections up (or given up on
   // them); false when one ended first or none was ready within the limit.
   bool WaitUntilReady();

   void Start();
   void Stop();

   // Whether some connection failed since the start of the processes.
   bool Failed() const;

   // Messages echoed so far, as the processes last published them.
   std::uint64_t PublishedMessages() const;

   // After Stop: every process's result (a process that ended without one
   // counts as a failure), and every process reaped.
   std::vector<LoadResult> Collect();

private:
   struct Control;

   [[noreturn]] void RunChild(const LoadOptions& options, const sockaddr_storage& address,
                              unsigned index, unsigned firstId, unsigned count, int resultFd);

   Control* m_control = nullptr;
   std::size_t m_controlSize = 0;
   std::vector<pid_t> m_pids;
   std::vector<int> m_resultFds;
};

// The client context the options ask for (none without --tls), made in the
// calling process. Prints the reason and exits with 2 when a file given in
// the options cannot be used.
SSL_CTX* CreateClientContext(const LoadOptions& options);
