/*
 * Measures what idle TLS connections cost a server, with one epoll loop on the calling thread.
 * RunIdleScale warms the server up, reads its memory, then has an IdleSet open and hold the
 * connections while the memory is read again and a fresh echo is timed on each port. IdleSet
 * drives each non-blocking connection from connect through handshake to established or failed, and
 * its counters decide when opening is over. The order matters: the baseline precedes the opening,
 * and the second reading and the echoes happen while the set still holds its connections. The
 * set's destructor closes them before the figures are printed.
 */
#include "IdleScale.h"

#include "ServerProbe.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The fields together give the stage: fd -1 is not yet started or failed, an fd without ssl is a
// TCP connect under way, an ssl without `established` is a handshake under way. A failed entry
// goes back to fd -1 and is not started again.
struct IdleConnection
{
   int fd = -1;
   SSL* ssl = nullptr;
   Clock::time_point started;
   bool established = false;
   unsigned port = 0; // index into the options' ports
};

// Owns the epoll descriptor, the sockets and the SSL objects, but only borrows the options and the
// contexts, so the options must outlive it. Not for use by several threads: the counters and the
// vector have no lock.
class IdleSet
{
public:
   // Connections alternate between the ports; `contexts` gives what each asks for.
   IdleSet(const SoakOptions& options, SSL_CTX* const (&contexts)[2])
       : m_options(options), m_contexts{contexts[0], contexts[1]}
   {
      m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
      // Sized once and not changed afterwards, because the epoll events carry indexes into this
      // vector.
      m_connections.resize(options.idleConnections);
   }
   ~IdleSet()
   {
      for (IdleConnection& connection : m_connections)
      {
         Drop(connection);
      }
      ::close(m_epoll);
   }
   // A copy would close the same descriptors and free the same SSL objects a second time.
   IdleSet(const IdleSet&) = delete;
   IdleSet& operator=(const IdleSet&) = delete;

   // Opens them all, at most a batch at a time; false on the overall time-out.
   bool OpenAll()
   {
      // Options give seconds, possibly fractional; the product is cut to whole milliseconds, so
      // 1.5 becomes 1500.
      const auto deadline =
          Clock::now() +
          std::chrono::milliseconds(static_cast<long long>(m_options.idleTimeout * 1000));
      // This limit covers one connection's TCP connect and handshake together, counted from Start.
      const auto perConnection =
          std::chrono::milliseconds(static_cast<long long>(m_options.ioTimeout * 1000));
      std::size_t next = 0;
      auto lastReport = Clock::now();
      // Every started connection ends in exactly one of the two counters, so their sum reaches the
      // size when none is left to start or to finish. With no connections at all the loop is
      // skipped and the result is true. Failures do not make it false; the caller reads Failed()
      // for that.
      while (m_established + m_failed < m_connections.size())
      {
         if (Clock::now() > deadline)
         {
            return false;
         }
         // Tops the batch up as others finish: with a batch of 64 and 10 settled in the last
         // round, 10 more start here. A connection that fails at once leaves m_opening unchanged,
         // so the loop goes straight on to the next.
         while (next < m_connections.size() && m_opening < m_options.idleBatch)
         {
            Start(next++);
         }
         epoll_event events[256];
         // The wait ends after 100 ms even without events, so that the deadlines below and above
         // are still checked when the server is silent. An error returns -1, which handles no
         // events.
         const int count = ::epoll_wait(m_epoll, events, 256, 100);
         for (int i = 0; i < count; ++i)
         {
            Advance(m_connections[events[i].data.u64]);
         }
         const auto now = Clock::now();
         // A connection whose server says nothing raises no event, so stalled ones are found only
         // by this scan. Entries from `next` on have not started and have no start time yet.
         for (std::size_t i = 0; i < next; ++i)
         {
            IdleConnection& connection = m_connections[i];
            if (connection.fd >= 0 && !connection.established &&
                now - connection.started > perConnection)
            {
               Fail(connection);
            }
         }
         if (now - lastReport > std::chrono::seconds(10))
         {
            std::fprintf(stderr, "echo-soak idle: %zu established, %zu failed\n", m_established,
                         m_failed);
            lastReport = now;
         }
      }
      return true;
   }

   // Idle connections that the server has closed or reset meanwhile. What
   // is readable on a live one is only the session tickets after the
   // handshake, which a read consumes without returning data.
   std::size_t CountDropped()
   {
      // Can be called repeatedly: it only counts and closes nothing, so a connection found dropped
      // once stays in the set.
      std::size_t dropped = 0;
      for (IdleConnection& connection : m_connections)
      {
         if (!connection.established)
         {
            continue;
         }
         std::uint8_t byte = 0;
         const int result = SSL_read(connection.ssl, &byte, 1);
         // On a live idle connection the non-blocking read has to end in WANT_READ. A
         // close_notify, an end of file and a reset all give something else, and so does
         // application data, which counts as dropped too.
         if (result > 0 || SSL_get_error(connection.ssl, result) != SSL_ERROR_WANT_READ)
         {
            ++dropped;
         }
         // SSL_get_error consults the thread's error queue, so an error left by this connection
         // could make the next, healthy one look dropped.
         ERR_clear_error();
      }
      return dropped;
   }

   std::size_t Established() const { return m_established; }
   std::size_t Failed() const { return m_failed; }

private:
   // Begins the TCP connect and registers the socket; the SSL object is made later in Advance,
   // once the connect has succeeded. Even indexes go to port 0 and odd ones to port 1, so index 5
   // uses ports[1] and contexts[1].
   void Start(std::size_t index)
   {
      IdleConnection& connection = m_connections[index];
      connection.started = Clock::now();
      connection.port = static_cast<unsigned>(index % 2);
      connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address = m_options.address;
      address.sin_port = htons(m_options.ports[index % 2]);
      if (connection.fd < 0 ||
          (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
               0 &&
           errno != EINPROGRESS))
      {
         // Fail takes one off m_opening, so the connection is counted as opening first; without
         // this the unsigned counter would wrap below zero.
         ++m_opening;
         Fail(connection);
         return;
      }
      epoll_event event{};
      // Edge-triggered, so a socket that stays writable does not wake the loop again and again.
      // This works because each event runs the handshake until OpenSSL wants more input or output,
      // and the next change raises a new event.
      event.events = EPOLLIN | EPOLLOUT | EPOLLET;
      event.data.u64 = index;
      ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event);
      ++m_opening;
   }

   // Takes one connection as far as it goes without blocking, called for each event on its socket.
   // Both outcomes take the connection out of m_opening, success here and failure through Fail.
   void Advance(IdleConnection& connection)
   {
      if (connection.fd < 0 || connection.established)
      {
         return;
      }
      if (connection.ssl == nullptr)
      {
         int error = 0;
         socklen_t length = sizeof error;
         ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
         // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
         if (error != 0)
         {
            Fail(connection);
            return;
         }
         connection.ssl = SSL_new(m_contexts[connection.port]);
         SSL_set_fd(connection.ssl, connection.fd);
         SSL_set_tlsext_host_name(connection.ssl, "localhost");
         // The name is checked against the server's certificate during the handshake; the call
         // before it only sends the name as SNI.
         SSL_set1_host(connection.ssl, "localhost");
         SSL_set_connect_state(connection.ssl);
      }
      const int result = SSL_do_handshake(connection.ssl);
      if (result == 1)
      {
         connection.established = true;
         ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
         --m_opening;
         ++m_established;
         return;
      }
      const int error = SSL_get_error(connection.ssl, result);
      // WANT_READ and WANT_WRITE leave the connection as it is until its next event; any other
      // error is final.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
      {
         ERR_clear_error();
         Fail(connection);
      }
   }

   // For a connection counted in m_opening and not established, and once only, as it moves one
   // from opening to failed.
   void Fail(IdleConnection& connection)
   {
      Drop(connection);
      --m_opening;
      ++m_failed;
   }

   // Returns the entry to fd -1 and no ssl, so dropping it again, as the destructor does for
   // failed ones, has no effect. Closing the socket also takes it out of the epoll set. SSL_free
   // leaves a descriptor given by SSL_set_fd open, hence the separate close.
   static void Drop(IdleConnection& connection)
   {
      if (connection.ssl != nullptr)
      {
         SSL_free(connection.ssl);
         connection.ssl = nullptr;
      }
      if (connection.fd >= 0)
      {
         ::close(connection.fd);
         connection.fd = -1;
      }
   }

   const SoakOptions& m_options;
   SSL_CTX* m_contexts[2];
   int m_epoll = -1;
   std::vector<IdleConnection> m_connections;
   // Started but neither established nor failed; kept at or below the batch size.
   std::size_t m_opening = 0;
   std::size_t m_established = 0;
   std::size_t m_failed = 0;
};

// One "Name:   N kB" field of /proc/PID/status, in KiB; 0 when unknown.
std::uint64_t StatusKib(pid_t pid, const std::string& name)
{
   // Opened anew for each call, since the text is produced for the moment it is read. If the
   // process is gone there are no lines and the result is 0.
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line))
   {
      // Matches only at the start of the line, and the name includes its colon. For "RssAnon:
      // 2048 kB" the stream gets "   2048 kB", skips the blanks and yields 2048.
      if (line.rfind(name, 0) == 0)
      {
         std::istringstream fields(line.substr(name.size()));
         std::uint64_t kib = 0;
         fields >> kib;
         return kib;
      }
   }
   return 0;
}

// The server's memory, resident in all and anonymous (heap and stacks: what
// the connections themselves cost, without the pages of its program files).
struct ServerMemory
{
   std::uint64_t residentKib = 0;
   std::uint64_t anonymousKib = 0;
};

// Pid 0 stands for no known server process and gives zeros, which later make the growth per
// connection 0 as well.
ServerMemory MeasureServer(pid_t pid)
{
   if (pid == 0)
   {
      return {};
   }
   return {ResidentKib(pid), StatusKib(pid, "RssAnon:")};
}

// Bytes per connection of the growth from `before` to `after`; 0 when there
// is nothing to divide or the memory shrank.
double PerConnection(std::uint64_t beforeKib, std::uint64_t afterKib, std::size_t connections)
{
   // Testing for shrinkage first keeps the unsigned subtraction from wrapping. From 50000 to 90000
   // KiB over 1000 connections is 40000 * 1024 / 1000 = 40960 bytes each.
   return connections == 0 || afterKib < beforeKib ? 0
                                                   : static_cast<double>(afterKib - beforeKib) *
                                                         1024.0 / static_cast<double>(connections);
}

// Lets the server come to rest before a memory reading; idleHold is in seconds, so 0.25 sleeps 250
// ms.
void Settle(const SoakOptions& options)
{
   std::this_thread::sleep_for(
       std::chrono::milliseconds(static_cast<long long>(options.idleHold * 1000)));
}

} // namespace

// Signals the caller through the ready file and waits, bounded, until the
// server has ended. Returns false on the time-out.
bool AwaitServerEnd(const SoakOptions& options)
{
   // The file's existence is the signal, so it is created empty and closed before the waiting
   // starts.
   std::FILE* ready = std::fopen(options.idleReadyFile.c_str(), "w");
   if (ready == nullptr)
   {
      std::fprintf(stderr, "echo-soak: cannot create %s\n", options.idleReadyFile.c_str());
      return false;
   }
   std::fclose(ready);
   const auto deadline =
       Clock::now() + std::chrono::milliseconds(static_cast<long long>(options.idleTimeout * 1000));
   while (ProcessAlive(options.serverPid))
   {
      if (Clock::now() > deadline)
      {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   return true;
}

int RunIdleScale(const SoakOptions& options, SoakScenarios& scenarios)
{
   std::mt19937_64 random(options.seed);
   // A first echo on each port, so that the server's pools and threads are
   // in place before the baseline is taken.
   bool ok = scenarios.ProbeEcho(0, random) && scenarios.ProbeEcho(1, random);
   Settle(options);
   const ServerMemory before = MeasureServer(options.serverPid);

   // The second context carries the client certificate, matching the ports that IdleSet pairs with
   // the contexts by index.
   SSL_CTX* const contexts[2] = {CreateSoakContext(options.caFile, ""),
                                 CreateSoakContext(options.caFile, options.clientCertFile)};
   for (SSL_CTX* context : contexts)
   {
      // Idle, the client's own record buffers are not needed.
      SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
   }
   double echoMs[2] = {0, 0};
   std::size_t established = 0;
   std::size_t failed = 0;
   std::size_t dropped = 0;
   ServerMemory idle;
   bool alive = false;
   std::string closedAtShutdown = "-";
   const auto openingStarted = Clock::now();
   double openingSeconds = 0;
   {
      IdleSet set(options, contexts);
      const bool opened = set.OpenAll();
      openingSeconds = std::chrono::duration<double>(Clock::now() - openingStarted).count();
      established = set.Established();
      failed = set.Failed();
      // The memory is read before the fresh echoes, so that those connections do not enter the
      // idle figure.
      Settle(options);
      idle = MeasureServer(options.serverPid);
      for (int port = 0; port < 2; ++port)
      {
         const auto started = Clock::now();
         // The probe stands before `&& ok` so that it runs, and is timed, even after an earlier
         // failure.
         ok = scenarios.ProbeEcho(port, random) && ok;
         echoMs[port] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      }
      dropped = set.CountDropped();
      // Taken before the shutdown step, after which the server is expected to be gone. Without a
      // pid it counts as alive.
      alive = options.serverPid == 0 || ProcessAlive(options.serverPid);
      ok = ok && opened && failed == 0 && dropped == 0;
      if (!options.idleReadyFile.empty() && options.serverPid != 0)
      {
         // The server's shutdown must close every connection it still holds.
         const bool ended = AwaitServerEnd(options);
         const std::size_t closed = set.CountDropped();
         // Counts connections that were already dropped before the shutdown too, but in that case
         // `ok` is false by now. The field stays "-" when this step is not run.
         closedAtShutdown = std::to_string(closed);
         ok = ok && ended && closed == established;
      }
   }
   // Gives up the references from CreateSoakContext, after the set has freed its SSL objects.
   for (SSL_CTX* context : contexts)
   {
      SSL_CTX_free(context);
   }

   // Divided by the connections that were established, not by the number asked for, so failures do
   // not make the cost look smaller.
   const double perConnection = PerConnection(before.residentKib, idle.residentKib, established);
   const double anonymousPerConnection =
       PerConnection(before.anonymousKib, idle.anonymousKib, established);
   std::printf("echo-soak idle: connections=%u established=%zu failed=%zu dropped=%zu "
               "opening-seconds=%.1f rss-before-kib=%llu rss-idle-kib=%llu "
               "per-connection-bytes=%.0f anon-per-connection-bytes=%.0f "
               "fresh-echo-ms=%.1f,%.1f server-alive=%s closed-by-shutdown=%s\n",
               options.idleConnections, established, failed, dropped, openingSeconds,
               static_cast<unsigned long long>(before.residentKib),
               static_cast<unsigned long long>(idle.residentKib), perConnection,
               anonymousPerConnection, echoMs[0], echoMs[1], alive ? "yes" : "no",
               closedAtShutdown.c_str());
   if (options.serverPid != 0)
   {
      // The figure to watch when the cost of a connection is worked on.
      std::printf("echo-soak idle: server memory per idle TLS connection: %.1f KiB resident "
                  "(%.1f KiB of it anonymous), from %llu KiB to %llu KiB over %zu connections\n",
                  perConnection / 1024.0, anonymousPerConnection / 1024.0,
                  static_cast<unsigned long long>(before.residentKib),
                  static_cast<unsigned long long>(idle.residentKib), established);
   }
   for (const std::string& note : scenarios.Notes())
   {
      std::fprintf(stderr, "echo-soak: %s\n", note.c_str());
   }
   return ok && alive ? 0 : 1;
}
