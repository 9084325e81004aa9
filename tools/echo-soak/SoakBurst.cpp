/*
 * Puts many half-open TCP connections on the server at once and then drops them without sending a
 * byte. Non-blocking connects start in one loop, a poll loop sorts them into made and failed until
 * its deadline or the stop flag, and all remaining descriptors are closed at the end. Each
 * descriptor belongs to exactly one list at a time, so it is closed once.
 */
#include "SoakBurst.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

void RunBurst(const SoakOptions& options, SoakCounters& counters, const std::atomic<bool>& stop,
              std::mt19937_64& random)
{
   std::vector<pollfd> pending;
   pending.reserve(options.burstSize);
   for (unsigned i = 0; i < options.burstSize; ++i)
   {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0)
      {
         ++counters.connectFailures;
         continue;
      }
      sockaddr_in address = options.address;
      address.sin_port = htons(options.ports[random() % 2]);
      // EINPROGRESS is the usual answer of a non-blocking connect; the result comes later through
      // poll.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS)
      {
         ++counters.connectFailures;
         ::close(fd);
         continue;
      }
      pending.push_back({fd, POLLOUT, 0});
   }

   // The accept backlog is small: connections beyond it wait for the SYN to
   // be retried, so give them a few seconds, no more.
   std::vector<int> made;
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   while (!pending.empty() && std::chrono::steady_clock::now() < deadline &&
          !stop.load(std::memory_order_relaxed))
   {
      // Waits at most 100 ms, so that the stop flag and the deadline are looked at often.
      if (::poll(pending.data(), pending.size(), 100) <= 0)
      {
         continue;
      }
      std::vector<pollfd> still;
      for (const pollfd& entry : pending)
      {
         // No event means the connect is still under way, so it is kept for the next round.
         if (entry.revents == 0)
         {
            still.push_back(entry);
            continue;
         }
         int error = 0;
         socklen_t length = sizeof error;
         ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length);
         // poll also reports refused connects, so SO_ERROR has to separate them from those made.
         if (error == 0)
         {
            made.push_back(entry.fd);
         }
         else
         {
            ++counters.connectFailures;
            ::close(entry.fd);
         }
      }
      pending.swap(still);
   }
   counters.connections[static_cast<std::size_t>(Kind::Burst)] += made.size();
   // Connects still unfinished at the end count neither as made nor as failures.
   for (const pollfd& entry : pending)
   {
      ::close(entry.fd);
   }
   for (const int fd : made)
   {
      if (random() % 2 == 0)
      {
         // Lingering switched on with zero seconds makes close send a reset instead of the normal
         // FIN.
         const linger reset{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fd);
   }
}
