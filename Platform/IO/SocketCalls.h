#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::Platform
{

// The one seam through which the socket layer reaches the kernel: every system call of
// OverlappedSocket and BlockingSocket goes through this table, so that test builds can put a
// fault-injecting layer in front of the calls (Platform/IO/FaultInjection.h). Each entry has the
// signature and errno convention of the system call it is named after; addresses are passed
// as void* and lengths as std::uint32_t (socklen_t).
struct SocketCalls
{
   int (*socket)(int domain, int type, int protocol);
   long (*recv)(int fd, void* buffer, std::size_t length, int flags);
   long (*send)(int fd, const void* data, std::size_t length, int flags);
   int (*accept4)(int fd, void* address, std::uint32_t* length, int flags);
   int (*bind)(int fd, const void* address, std::uint32_t length);
   int (*listen)(int fd, int backlog);
   int (*connect)(int fd, const void* address, std::uint32_t length);
   int (*getsockname)(int fd, void* address, std::uint32_t* length);
   int (*setsockopt)(int fd, int level, int name, const void* value, std::uint32_t length);
   int (*getsockopt)(int fd, int level, int name, void* value, std::uint32_t* length);
   int (*shutdown)(int fd, int how);
   int (*close)(int fd);
   int (*setNonBlocking)(int fd);
   int (*epollCreate)();
   int (*epollCtl)(int epoll, int operation, int fd, std::uint32_t events, std::uint64_t data);
   int (*epollWait)(int epoll, void* events, int maxEvents, int timeoutMs);
   int (*eventfd)();
   int (*eventfdWrite)(int fd);
};

// Any thread: the table in force. In the test programs (fault injection) receive, send and accept4
// pass through the injected faults first.
const SocketCalls& GetSocketCalls() noexcept;

} // namespace Velmora::Platform

namespace Velmora::Platform
{

// Any thread, no lock held: runs the pending operations of an associated socket again, as a
// readiness event would. Used when an injected hold is released (no edge will come for data
// that is already there). Unknown or closed sockets are ignored.
void RetryPendingOperations(int fd);

} // namespace Velmora::Platform
