/*
 * Wraps the kernel calls of the socket layer in plain functions and gathers their addresses in one
 * constant table. The wrappers only cast pointers and fix a few flags, so a result of -1 and errno
 * reach the caller as the kernel left them. Receive, send and accept4 are picked at compile time
 * through the alias Entry: from SystemCall directly, or from the injecting layer, which then calls
 * SystemCall and so needs it visible outside this file.
 */
#include <Platform/IO/SocketCalls.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Platform
{

namespace SystemCall
{

long Recv(int fd, void* buffer, std::size_t length, int flags)
{
   return ::recv(fd, buffer, length, flags);
}

long Send(int fd, const void* data, std::size_t length, int flags)
{
   return ::send(fd, data, length, flags);
}

int Accept4(int fd, void* address, std::uint32_t* length, int flags)
{
   // The kernel writes the address length back through this pointer, so the cast holds only while
   // both types have the same size.
   static_assert(sizeof(socklen_t) == sizeof(std::uint32_t));
   return ::accept4(fd, static_cast<sockaddr*>(address), reinterpret_cast<socklen_t*>(length),
                    flags);
}

} // namespace SystemCall

#if defined(VELMORA_FAULT_INJECTION)
// Defined in FaultInjection.cpp: apply the armed rules, then call the SystemCall entry.
namespace FaultInjection::Detail
{
long Recv(int fd, void* buffer, std::size_t length, int flags);
long Send(int fd, const void* data, std::size_t length, int flags);
int Accept4(int fd, void* address, std::uint32_t* length, int flags);
} // namespace FaultInjection::Detail
#endif

namespace
{

int Socket(int domain, int type, int protocol)
{
   return ::socket(domain, type, protocol);
}

int Bind(int fd, const void* address, std::uint32_t length)
{
   return ::bind(fd, static_cast<const sockaddr*>(address), length);
}

int Listen(int fd, int backlog)
{
   return ::listen(fd, backlog);
}

int Connect(int fd, const void* address, std::uint32_t length)
{
   return ::connect(fd, static_cast<const sockaddr*>(address), length);
}

int GetSockName(int fd, void* address, std::uint32_t* length)
{
   return ::getsockname(fd, static_cast<sockaddr*>(address), reinterpret_cast<socklen_t*>(length));
}

int SetSockOpt(int fd, int level, int name, const void* value, std::uint32_t length)
{
   return ::setsockopt(fd, level, name, value, length);
}

int GetSockOpt(int fd, int level, int name, void* value, std::uint32_t* length)
{
   return ::getsockopt(fd, level, name, value, reinterpret_cast<socklen_t*>(length));
}

int Shutdown(int fd, int how)
{
   return ::shutdown(fd, how);
}

int Close(int fd)
{
   return ::close(fd);
}

int SetNonBlocking(int fd)
{
   int on = 1;
   // FIONBIO switches the mode in one call and leaves the other status flags alone.
   return ::ioctl(fd, FIONBIO, &on);
}

int EpollCreate()
{
   return ::epoll_create1(EPOLL_CLOEXEC);
}

int EpollCtl(int epoll, int operation, int fd, std::uint32_t events, std::uint64_t data)
{
   epoll_event event{};
   event.events = events;
   // epoll hands this value back unchanged with the event; data is a union, so the reader must
   // take u64 too.
   event.data.u64 = data;
   return ::epoll_ctl(epoll, operation, fd, &event);
}

int EpollWait(int epoll, void* events, int maxEvents, int timeoutMs)
{
   return ::epoll_wait(epoll, static_cast<epoll_event*>(events), maxEvents, timeoutMs);
}

int EventFd()
{
   return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

int EventFdWrite(int fd)
{
   // Writes add up until a read resets the counter: three writes and then one read give 3.
   return ::eventfd_write(fd, 1);
}

#if defined(VELMORA_FAULT_INJECTION)
namespace Entry = FaultInjection::Detail;
#else
namespace Entry = SystemCall;
#endif

// The entries are positional and must follow the member order of SocketCalls; Listen and Shutdown,
// for instance, share a signature, so swapping them would still compile.
constexpr SocketCalls kCalls{
    &Socket,         &Entry::Recv, &Entry::Send, &Entry::Accept4, &Bind,     &Listen,
    &Connect,        &GetSockName, &SetSockOpt,  &GetSockOpt,     &Shutdown, &Close,
    &SetNonBlocking, &EpollCreate, &EpollCtl,    &EpollWait,      &EventFd,  &EventFdWrite,
};

} // namespace

const SocketCalls& GetSocketCalls() noexcept
{
   return kCalls;
}

} // namespace Velmora::Platform
