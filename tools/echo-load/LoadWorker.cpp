/*
 * Runs one process's share of the connections on a single edge-triggered epoll set. Each
 * connection sits in a numbered slot, and the slot number travels in the epoll event: Poll fetches
 * events, Drive lets the slot's connection progress, and Finish empties the slot or, in
 * handshake-rate mode, refills it through Open. Run goes through connecting, waiting for the start
 * flag, measured traffic and a bounded wait for late echoes. The counters and the first failure
 * text pile up in the worker and are meant to be read once Run has returned.
 */
#include "LoadWorker.h"

#include "LoadOptions.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

LoadWorker::LoadWorker(const LoadOptions& options, SSL_CTX* context, sockaddr_storage address,
                       unsigned firstId, unsigned count)
    : m_options(options), m_context(context), m_address(address), m_firstId(firstId),
      m_nextId(firstId), m_connections(count), m_watchingWritable(count, true)
{
   m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
   if (m_epoll < 0)
   {
      throw std::runtime_error("epoll_create1 failed");
   }
}

LoadWorker::~LoadWorker()
{
   m_connections.clear();
   ::close(m_epoll);
}

// Puts a new connection into the slot, replacing what was there. The slot is reused, but the
// connection id is new each time.
void LoadWorker::Open(unsigned slot)
{
   auto connection = std::make_unique<LoadConnection>(m_options, m_context, m_nextId++);
   const int fd = connection->Connect(m_address);
   if (fd >= 0)
   {
      epoll_event event{};
      // A finished connect shows as writability, hence EPOLLOUT from the start. Edge-triggered
      // events come once per change, so OnReady has to use up what the socket allows before it
      // returns.
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.u64 = slot;
      ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
      m_watchingWritable[slot] = true;
   }
   else
   {
      RecordFailure(*connection);
   }
   m_connections[slot] = std::move(connection);
}

// Counts every failure but keeps only the first text. The shared flag is null until Run has set
// it.
void LoadWorker::RecordFailure(const LoadConnection& connection)
{
   ++m_counters.failures;
   if (m_firstFailure.empty())
   {
      m_firstFailure =
          "connection " + std::to_string(connection.Id()) + ": " + connection.FailureText();
   }
   if (m_failed != nullptr)
   {
      m_failed->store(true);
   }
}

void LoadWorker::Finish(std::size_t slot)
{
   LoadConnection& connection = *m_connections[slot];
   if (connection.Failed())
   {
      RecordFailure(connection);
   }
   // Decided before the reset below, which destroys the connection. A failed one is not replaced,
   // and neither is one that ends after the measurement.
   const bool again = m_options.handshakeRate && m_measuring && !connection.Failed();
   m_connections[slot].reset(); // closes the descriptor, which leaves the epoll set
   if (again)
   {
      Open(static_cast<unsigned>(slot));
      // A fresh connection is writable at once; edge-triggered epoll reports it.
   }
}

void LoadWorker::Poll(int timeoutMs, bool sending)
{
   epoll_event events[256];
   // Sockets beyond 256 stay ready and come with the next call. An interrupted wait returns -1, so
   // the loop below is skipped and the caller's loop polls again.
   const int count = ::epoll_wait(m_epoll, events, 256, timeoutMs);
   for (int i = 0; i < count; ++i)
   {
      const auto slot = static_cast<std::size_t>(events[i].data.u64);
      Drive(slot, sending);
   }
}

void LoadWorker::Drive(std::size_t slot, bool sending)
{
   LoadConnection* connection = m_connections[slot].get();
   // The slot was emptied by Finish and not refilled.
   if (connection == nullptr)
   {
      return;
   }
   if (!connection->OnReady(sending, m_latencies, m_counters))
   {
      Finish(slot);
      // `connection` dangles from here on: Finish has destroyed it, and the slot may hold a new
      // one.
      return;
   }
   // Compared with the last registered interest, so that epoll_ctl is called only on a change, not
   // after every event.
   const bool wanted = connection->WantsWritable();
   if (wanted != m_watchingWritable[slot])
   {
      // A change of interest re-arms the edges: a socket that is writable
      // (or readable) already is reported at once.
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (wanted ? EPOLLOUT : 0U);
      event.data.u64 = slot;
      ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection->Descriptor(), &event);
      m_watchingWritable[slot] = wanted;
   }
}

namespace
{
// User plus system time of the whole process, which is the worker's own here: 1 s and 500000 us
// count as 1.5.
double CpuSecondsSoFar()
{
   rusage usage{};
   ::getrusage(RUSAGE_SELF, &usage);
   const auto seconds = [](const timeval& t)
   { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
   return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
} // namespace

void LoadWorker::Run(std::atomic<unsigned>& ready, const std::atomic<bool>& start,
                     const std::atomic<bool>& stop, std::atomic<bool>& failed,
                     std::atomic<std::uint64_t>& published)
{
   // Set before the first Open, so that failures while connecting reach the parent too.
   m_failed = &failed;
   if (!m_options.handshakeRate)
   {
      for (unsigned slot = 0; slot < m_connections.size(); ++slot)
      {
         Open(slot);
      }
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      auto allUp = [this]
      {
         for (const auto& connection : m_connections)
         {
            // An empty slot counts as up: its connection has already failed or ended, and waiting
            // for it would use up the whole minute.
            if (connection && !connection->Established())
            {
               return false;
            }
         }
         return true;
      };
      while (!allUp() && Clock::now() < deadline)
      {
         Poll(10, false);
      }
   }
   // Reached after the deadline as well, so ready means done trying, not that all connections are
   // up. In handshake-rate mode nothing has been opened yet.
   ready.fetch_add(1);
   // Another process sets it, so no futex wait of the standard library
   // (private to a process) can be used; a short sleep leaves the cores to
   // the processes still connecting.
   while (!start.load())
   {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }

   // Must precede the Open calls below: Finish replaces a connection only while this is set.
   m_measuring = true;
   // Taken after the wait for `start`, which keeps the connecting phase out of the CPU figure.
   const double cpuAtStart = CpuSecondsSoFar();
   if (m_options.handshakeRate)
   {
      for (unsigned slot = 0; slot < m_connections.size(); ++slot)
      {
         Open(slot);
      }
   }
   else
   {
      // Edge-triggered: nothing fires until we write, so start every connection.
      for (std::size_t slot = 0; slot < m_connections.size(); ++slot)
      {
         Drive(slot, true);
      }
   }
   auto lastPublished = Clock::now();
   while (!stop.load(std::memory_order_relaxed))
   {
      // The timeout bounds how long an idle loop takes to notice `stop`, to about 20 ms.
      Poll(20, true);
      if (Clock::now() - lastPublished > std::chrono::milliseconds(100))
      {
         published.store(m_counters.messages, std::memory_order_relaxed);
         lastPublished = Clock::now();
      }
   }
   // Cleared before the late echoes are awaited, so that connections ending then are not reopened.
   m_measuring = false;
   m_cpuSeconds = CpuSecondsSoFar() - cpuAtStart;
   published.store(m_counters.messages, std::memory_order_relaxed);
   AwaitOutstandingEchoes();
}

void LoadWorker::AwaitOutstandingEchoes()
{
   // Echoes that arrive during the wait still raise these two counters; the saved values are put
   // back at the end. Mismatches and failures found meanwhile stay counted.
   const std::uint64_t messages = m_counters.messages;
   const std::uint64_t payloadBytes = m_counters.payloadBytes;
   const auto outstanding = [this]
   {
      for (const auto& connection : m_connections)
      {
         if (connection && connection->InFlight() > 0)
         {
            return true;
         }
      }
      return false;
   };
   const auto deadline = Clock::now() + std::chrono::seconds(10);
   while (outstanding() && Clock::now() < deadline)
   {
      Poll(20, false);
   }
   for (std::size_t slot = 0; slot < m_connections.size(); ++slot)
   {
      LoadConnection* connection = m_connections[slot].get();
      if (connection != nullptr && connection->InFlight() > 0)
      {
         // One mismatch per connection, however many echoes it lacks; the text below carries their
         // number.
         ++m_counters.mismatches;
         connection->GiveUp(std::to_string(connection->InFlight()) +
                            " echoes never came back whole (10 s after the run)");
         // GiveUp has marked the connection as failed, so this records the failure and frees the
         // slot.
         Finish(slot);
      }
   }
   // The rate is that of the measured run alone.
   m_counters.messages = messages;
   m_counters.payloadBytes = payloadBytes;
}
