/*
 * Turns off Nagle's algorithm through the shared call table.
 */
#include <Platform/IO/TcpOptions.h>

#include <Platform/IO/SocketCalls.h>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace Velmora::Platform
{

std::uint32_t SetNoDelay(int socket) noexcept
{
   const int on = 1;
   if (GetSocketCalls().setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
   {
      // Nothing may run between the failed call and this read, or errno could change.
      return static_cast<std::uint32_t>(errno);
   }
   return 0;
}

} // namespace Velmora::Platform
