// connect-burst: opens N connections to HOST:PORT as fast as it can (one
// non-blocking connect after the other), holds every one open and reports how
// long it took until all of them were established:
//
//   connect-burst --port 5001 [-n 2000] [--host 127.0.0.1] [--timeout 120]
//
// A listener whose accept queue overflows makes the kernel drop the final ACKs
// of handshakes (and later SYNs), which
// the server retransmits after one second, then two, four, ...; the time until
// the server has accepted the last connection shows those steps. The server's
// queues are read through the kernel's socket diagnostics, so it must run on
// the same host. Exit 0 when all were accepted in time.

#include <CommandLine/CommandLine.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
   return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends one byte. With SYN cookies (the kernel's answer to a full request
// queue) the server keeps no state for a handshake whose final ACK it dropped
// for a full accept queue, though the client counts it established; only
// data from the client makes the server create the connection, and the byte
// stays unacknowledged until it has. A TLS server waits for the rest of the
// record, so the connection stays open.
void Nudge(int fd)
{
   const char byte = 0x16;
   send(fd, &byte, 1, MSG_NOSIGNAL);
}

// What the server's kernel still holds for the listener on `port`: the
// connections in its accept queue (established, not yet accepted) and the
// handshakes waiting in SYN_RECV (their final ACK dropped because the queue
// was full). Both zero: the server has accepted every connection.
struct ListenerState
{
   bool found = false;
   std::uint32_t acceptQueue = 0;
   std::uint32_t synReceived = 0;
};

bool QueryListener(std::uint16_t port, ListenerState& state)
{
   const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
   if (fd < 0)
   {
      return false;
   }
   struct
   {
      nlmsghdr header;
      inet_diag_req_v2 request;
   } message{};
   message.header.nlmsg_len = sizeof message;
   message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
   message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
   message.request.sdiag_family = AF_INET;
   message.request.sdiag_protocol = IPPROTO_TCP;
   // Handshakes in progress are request sockets, listed as TCP_NEW_SYN_RECV.
   constexpr unsigned kNewSynReceived = 12;
   message.request.idiag_states =
       (1U << TCP_LISTEN) | (1U << TCP_SYN_RECV) | (1U << kNewSynReceived);
   if (send(fd, &message, sizeof message, 0) < 0)
   {
      close(fd);
      return false;
   }
   state = ListenerState{};
   alignas(nlmsghdr) char buffer[65536];
   bool done = false;
   bool ok = true;
   while (!done)
   {
      const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
      if (length <= 0)
      {
         ok = false;
         break;
      }
      int remaining = static_cast<int>(length);
      // The netlink macros compare the header's unsigned length with this int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
           header = NLMSG_NEXT(header, remaining))
#pragma GCC diagnostic pop
      {
         if (header->nlmsg_type == NLMSG_DONE)
         {
            done = true;
            break;
         }
         if (header->nlmsg_type == NLMSG_ERROR)
         {
            done = true;
            ok = false;
            break;
         }
         const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
         if (ntohs(entry->id.idiag_sport) != port)
         {
            continue;
         }
         if (entry->idiag_state == TCP_LISTEN)
         {
            state.found = true;
            state.acceptQueue += entry->idiag_rqueue;
         }
         else
         {
            state.synReceived += 1;
         }
      }
   }
   close(fd);
   return ok;
}

// Blocking connects, one after the other, each held open. A connect that
// meets a full accept queue has its SYN dropped and waits a second or more
// for the retry.
int RunSequential(const sockaddr_in& address, int count)
{
   std::vector<int> sockets;
   sockets.reserve(static_cast<std::size_t>(count));
   int stalled = 0;
   int failed = 0;
   const Clock::time_point start = Clock::now();
   for (int i = 0; i < count; ++i)
   {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0)
      {
         std::perror("connect-burst: socket");
         return 1;
      }
      sockets.push_back(fd);
      const Clock::time_point before = Clock::now();
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      {
         ++failed;
         continue;
      }
      if (SecondsSince(before) > 0.5)
      {
         if (stalled < 8)
         {
            std::printf("connect-burst: connect %d stalled for %.3f s\n", i, SecondsSince(before));
         }
         ++stalled;
      }
   }
   const double seconds = SecondsSince(start);
   std::printf("connect-burst: %d sequential connects, %d failed, %d stalled for a SYN retry, "
               "in %.3f s: %.0f connections/s\n",
               count, failed, stalled, seconds, seconds > 0 ? (count - failed) / seconds : 0.0);
   for (const int fd : sockets)
   {
      close(fd);
   }
   return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
   std::string host = "127.0.0.1";
   int port = 0;
   int count = 2000;
   double timeoutSeconds = 120;

   CLI::App app("connect-burst: N non-blocking connects held open, timed until all are "
                "established",
                "connect-burst");
   app.add_option("--host", host, "IPv4 address of the server")->capture_default_str();
   app.add_option("--port", port, "Port of the server")->required();
   app.add_option("-n,--connections", count, "Connections to open")->capture_default_str();
   app.add_option("--timeout", timeoutSeconds, "Give up after this many seconds")
       ->capture_default_str();
   bool sequential = false;
   app.add_flag("--sequential", sequential,
                "Blocking connects one after the other instead (each waits for its SYN-ACK): "
                "reports the total time and how many connects stalled for a SYN retry");
   if (const std::optional<int> exitCode = Velmora::CommandLine::ParseAndReport(app, argc, argv))
   {
      return *exitCode;
   }

   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<std::uint16_t>(port));
   if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
   {
      std::fprintf(stderr, "connect-burst: not an IPv4 address: %s\n", host.c_str());
      return 2;
   }

   if (sequential)
   {
      return RunSequential(address, count);
   }

   const int epoll = epoll_create1(EPOLL_CLOEXEC);
   if (epoll < 0)
   {
      std::perror("connect-burst: epoll_create1");
      return 1;
   }

   std::vector<int> sockets;
   sockets.reserve(static_cast<std::size_t>(count));
   int established = 0;
   int failed = 0;
   const Clock::time_point start = Clock::now();

   for (int i = 0; i < count; ++i)
   {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0)
      {
         std::perror("connect-burst: socket");
         return 1;
      }
      sockets.push_back(fd);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      {
         ++established;
         Nudge(fd);
         continue;
      }
      if (errno != EINPROGRESS)
      {
         ++failed;
         continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.fd = fd;
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
   }
   const double issuedSeconds = SecondsSince(start);

   std::vector<epoll_event> events(256);
   while (established + failed < count && SecondsSince(start) < timeoutSeconds)
   {
      const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < ready; ++i)
      {
         const int fd = events[static_cast<std::size_t>(i)].data.fd;
         int error = 0;
         socklen_t length = sizeof error;
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
         (error == 0 ? established : failed) += 1;
         epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
         if (error == 0)
         {
            Nudge(fd);
         }
      }
   }
   const double establishedSeconds = SecondsSince(start);

   // A connection counts as accepted once the server's kernel has acknowledged
   // its byte (it is then in the accept queue or accepted) and the accept queue
   // is empty.
   std::size_t unacknowledged = sockets.size();
   while (SecondsSince(start) < timeoutSeconds)
   {
      unacknowledged = 0;
      for (const int fd : sockets)
      {
         int queued = 0;
         if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued > 0)
         {
            ++unacknowledged;
         }
      }
      if (unacknowledged == 0)
      {
         break;
      }
      usleep(1000);
   }

   // The client counts a connection as established as soon as the SYN-ACK
   // arrives, even when the server then drops the final ACK: only the
   // server's queues tell when it has accepted them all.
   ListenerState listener;
   bool drained = false;
   while (SecondsSince(start) < timeoutSeconds)
   {
      if (!QueryListener(static_cast<std::uint16_t>(port), listener) || !listener.found)
      {
         break;
      }
      if (unacknowledged == 0 && listener.acceptQueue == 0 && listener.synReceived == 0)
      {
         drained = true;
         break;
      }
      usleep(1000);
   }
   const double seconds = SecondsSince(start);

   std::printf("connect-burst: %d of %d established, %d failed (connects issued in %.3f s, "
               "client side established in %.3f s); %s in %.3f s: %.0f connections/s\n",
               established, count, failed, issuedSeconds, establishedSeconds,
               drained ? "all accepted by the server"
                       : (listener.found ? "server still holding some" : "listener not visible"),
               seconds, drained && seconds > 0 ? established / seconds : 0.0);
   if (!drained && listener.found)
   {
      std::printf("connect-burst: at the end %u in the accept queue, %u in SYN_RECV\n",
                  listener.acceptQueue, listener.synReceived);
   }

   for (const int fd : sockets)
   {
      close(fd);
   }
   close(epoll);
   return established == count && drained ? 0 : 1;
}
