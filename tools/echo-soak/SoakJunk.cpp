/*
 * Opens one blocking connection after another, looking at the stop flag between them, and reads a
 * file's size through stat.
 */
#include "SoakJunk.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void RunJunkClient(const SoakOptions& options, const std::atomic<bool>& stop,
                   std::atomic<std::uint64_t>& connections)
{
   static constexpr char kRequest[] = "GET / HTTP/1.1\r\n\r\n";
   for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
   {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0)
      {
         continue;
      }
      sockaddr_in address = options.address;
      // Even rounds go to the first port and odd ones to the second; a round without a socket
      // still uses up its turn.
      address.sin_port = htons(options.ports[i % 2]);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0)
      {
         // Counts a connection only when the kernel took at least part of the request.
         connections.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
   }
}

std::uint64_t FileSize(const std::string& path)
{
   struct stat info = {};
   return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}
