// epoll-echo: a minimal echo server for comparison benchmarks. One thread per
// core, each with its own SO_REUSEPORT listener and edge-triggered epoll set;
// bytes are echoed back as they arrive, with a per-connection backlog only
// when the peer reads slower than it writes.

#include <CommandLine/CommandLine.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
// Keyed by descriptor in the map of the thread that accepted it, so no other thread touches it and
// it needs no lock.
struct Connection
{
   // Bytes received but not yet taken by the socket, oldest first; empty means the next write may
   // go straight to send.
   std::vector<char> pending;
};

int Listen(std::uint16_t port)
{
   const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   // Both options must be set before bind: without SO_REUSEPORT on every listener, the second
   // thread's bind to the same port would fail.
   const int one = 1;
   ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
   ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(port);
   if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
       ::listen(fd, 1024) != 0)
   {
      std::perror("epoll-echo: bind/listen");
      std::exit(1); // NOLINT(concurrency-mt-unsafe): called before any thread starts
   }
   return fd;
}

// Sends what the socket takes and keeps the rest in the backlog. True means the connection goes
// on, even if nothing was sent yet; false means send failed for a reason other than a full socket
// buffer.
bool WriteAll(int fd, Connection& connection, const char* data, std::size_t size)
{
   // New bytes must queue behind older ones, or the echo would come back out of order.
   if (!connection.pending.empty())
   {
      connection.pending.insert(connection.pending.end(), data, data + size);
      return true;
   }
   while (size > 0)
   {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0)
      {
         if (errno == EAGAIN)
         {
            // `data` has moved past what was sent, so only the tail is kept: of 65536 bytes with
            // 40000 taken, 25536 wait for the next EPOLLOUT.
            connection.pending.assign(data, data + size);
            return true;
         }
         return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
   }
   return true;
}

void Serve(int listener)
{
   const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
   epoll_event event{};
   event.events = EPOLLIN;
   event.data.fd = listener;
   ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
   std::unordered_map<int, Connection> connections;
   // One buffer serves all connections of the thread, as WriteAll copies any unsent bytes before
   // it returns.
   std::vector<char> buffer(65536);
   epoll_event events[512];
   for (;;)
   {
      const int count = ::epoll_wait(epoll, events, 512, -1);
      for (int i = 0; i < count; ++i)
      {
         const int fd = events[i].data.fd;
         if (fd == listener)
         {
            // The listener is level-triggered, so a connection still queued when this loop ends is
            // reported by the next wait.
            for (;;)
            {
               const int client =
                   ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
               if (client < 0)
               {
                  break;
               }
               const int one = 1;
               ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
               epoll_event clientEvent{};
               // Edge-triggered with EPOLLOUT registered once: the set is never modified when a
               // backlog comes or goes, and an event without a backlog just skips the flush.
               clientEvent.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
               clientEvent.data.fd = client;
               ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &clientEvent);
               connections[client];
            }
            continue;
         }
         Connection& connection = connections[fd];
         bool open = true;
         if ((events[i].events & EPOLLOUT) != 0 && !connection.pending.empty())
         {
            std::vector<char> pending;
            // The backlog is moved out first, because WriteAll only appends while `pending` is
            // filled and would never send. Whatever is still unsent goes back into it.
            pending.swap(connection.pending);
            open = WriteAll(fd, connection, pending.data(), pending.size());
         }
         // An edge is reported once, so reading must go on until EAGAIN; bytes left behind would
         // wait for the peer to send more.
         while (open)
         {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0)
            {
               open = WriteAll(fd, connection, buffer.data(), static_cast<std::size_t>(n));
            }
            else if (n < 0 && errno == EAGAIN)
            {
               break;
            }
            else
            {
               open = false;
            }
         }
         if (!open)
         {
            // The entry must go with the descriptor: a later accept4 may return the same number,
            // and that client would inherit the old backlog.
            connections.erase(fd);
            ::close(fd);
         }
      }
   }
}

int Run(int argc, char** argv)
{
   std::uint16_t port = 5101;
   unsigned threads = std::thread::hardware_concurrency();
   CLI::App app{"epoll-echo: minimal epoll echo server (benchmark yardstick)", "epoll-echo"};
   app.add_option("--port", port, "port on 127.0.0.1")->capture_default_str();
   app.add_option("--threads", threads, "event-loop threads")->capture_default_str();
   if (const std::optional<int> exitCode = Velmora::CommandLine::ParseAndReport(app, argc, argv))
   {
      return *exitCode;
   }
   // Every listener is open before the first loop runs, so a failing bind
   // ends the process while it has one thread only.
   std::vector<int> listeners;
   for (unsigned t = 0; t < std::max(1U, threads); ++t)
   {
      listeners.push_back(Listen(port));
   }
   std::vector<std::thread> pool;
   pool.reserve(listeners.size());
   for (const int listener : listeners)
   {
      pool.emplace_back(Serve, listener);
   }
   std::printf("epoll-echo: listening on 127.0.0.1:%u with %u threads\n", port, threads);
   std::fflush(stdout);
   for (auto& thread : pool)
   {
      thread.join();
   }
   return 0;
}
} // namespace

int main(int argc, char** argv)
{
   try
   {
      return Run(argc, argv);
   }
   catch (const std::exception& e)
   {
      std::fprintf(stderr, "epoll-echo: %s\n", e.what());
   }
   return 1;
}
