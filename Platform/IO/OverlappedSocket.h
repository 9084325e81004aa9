#pragma once

#include <Platform/IO/Overlapped.h>

#include <cstdint>

namespace Velmora::Platform
{

class CompletionQueue;

// Overlapped-style TCP sockets on epoll.
//
// A socket handle is a plain file descriptor. A socket becomes asynchronous when it is tied
// to a completion queue with AssociateSocket: it is made non-blocking and added to that
// queue's epoll set (one set per queue, created on first use, which the queue's consumers wait on
// when they find it empty). From then on ReceiveAsync and SendAsync behave as overlapped
// WSARecv/WSASend whose completions arrive on the queue as packets {key, bytes, overlapped,
// error}.
//
// Result convention of every operation returning std::uint32_t: 0 for success, otherwise a
// Winsock-numbered error (Platform/System/Error.h), which is also stored as the thread's last
// error. For ReceiveAsync/SendAsync:
//   - 0: the operation finished at once; its completion packet has STILL been queued;
//   - kWSA_IO_PENDING: the operation is in progress; its packet is queued when it finishes;
//   - any other error: the operation was refused; no packet is queued and the Overlapped
//     record is the caller's again.
// A completion packet carries error 0 on success, or the Winsock error that ended the
// operation (kWSAECONNRESET, ..., kWSA_OPERATION_ABORTED when the socket was closed).
//
// Ordering: operations of one direction on one socket finish, and have their packets queued,
// in the order in which they were posted.
//
// Handles are numbers that the kernel reuses as soon as a socket is closed: a caller that
// may still hold a handle after CloseSocket must make sure (under its own lock) that it does
// not post on it, or the operation would go to whatever socket got the number next.

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// Winsock shutdown directions.
inline constexpr int kShutdownReceive = 0; // SD_RECEIVE
inline constexpr int kShutdownSend = 1;    // SD_SEND
inline constexpr int kShutdownBoth = 2;    // SD_BOTH

// Creates an IPv4 TCP stream socket (WSASocketW(AF_INET, SOCK_STREAM, 0, ..., overlapped)).
// It is blocking until it is associated with a completion queue.
// Any thread. Returns the handle, owned by the caller, or kInvalidSocket with the last error.
SocketHandle CreateStreamSocket();

// Ties a socket to a completion queue; its completions carry `key`. Once per socket.
// Any thread; the socket stays the caller's, the association ends with CloseSocket.
// The queue must outlive every socket associated with it. Returns 0 or an error.
std::uint32_t AssociateSocket(CompletionQueue& queue, int fd, std::uintptr_t key);

// Overlapped receive into `buffer` (WSARecv with one WSABUF). A length of 0 is a zero-byte
// receive: it finishes with 0 bytes as soon as the socket is readable (data, end of stream
// or an error) and consumes nothing. A receive finishes with 0 bytes and error 0 when the
// peer has closed its sending side.
// Any thread; `overlapped` belongs to the socket layer until its packet is dequeued.
std::uint32_t ReceiveAsync(SocketHandle socket, const WsaBuf& buffer, Overlapped& overlapped);

// ReceiveAsync, refused with kWSAENOTSOCK unless `socket` is still associated with `key`.
// A caller that keeps the key's owner from being associated again (by holding a reference to
// it) may post on a handle it read without any lock: a number closed and reused since is tied
// to another key, or to none yet.
std::uint32_t ReceiveAsync(SocketHandle socket, std::uintptr_t key, const WsaBuf& buffer,
                           Overlapped& overlapped);

// Overlapped send of `buffer` (WSASend with one WSABUF). It finishes only when every byte is
// sent (partial sends continue when the socket is writable), or with an error.
// Any thread; `overlapped` belongs to the socket layer until its packet is dequeued.
std::uint32_t SendAsync(SocketHandle socket, const WsaBuf& buffer, Overlapped& overlapped);

// SendAsync with the check of the keyed ReceiveAsync. With `moreFollows`, the caller knows
// that another send on this socket will follow soon: the system may then hold these bytes
// back (MSG_MORE) to send them in one segment with the next send that comes without it, so a
// reply written in several sends travels as one. A send that it held and that nothing follows
// goes out after about 200 ms.
std::uint32_t SendAsync(SocketHandle socket, std::uintptr_t key, const WsaBuf& buffer,
                        Overlapped& overlapped, bool moreFollows = false);

// A send of `length` bytes at once, without the completion queue, for a last few bytes
// before a close: made only while no overlapped send of the socket is pending (else it
// would overtake those), its send direction is open and the kernel takes every byte now.
// Any thread. Returns 0 when every byte went out; otherwise an error (kWSAEWOULDBLOCK when
// sends are pending or the kernel's buffer has no room; then nothing was sent, or, if the
// buffer had room for a part only, that part).
std::uint32_t SendNowIfIdle(SocketHandle socket, const void* data, std::uint32_t length);

// Blocking accept (WSAAccept without a condition function). `address`/`addressLength` may
// both be null; otherwise *addressLength is the size of `address` on entry and the length
// of the peer address on return. Returns when a connection arrives or when the listening
// socket is closed by CloseSocket on another thread (then with an error).
// The accept thread. Returns the new socket, owned by the caller, or kInvalidSocket with the
// last error.
SocketHandle Accept(SocketHandle listening, void* address, std::uint32_t* addressLength);

// closesocket: closes the handle. Every operation still pending on it finishes with
// kWSA_OPERATION_ABORTED through its queue; a thread blocked in Accept on it wakes with an
// error. With SetAbortiveLinger set before, the connection is reset instead of closed.
// Any thread; the handle is invalid afterwards (its number may be reused at once).
std::uint32_t CloseSocket(SocketHandle socket);

// shutdown(socket, how) with a Winsock direction (kShutdownReceive/Send/Both). After a
// receive (send) shutdown, new receives (sends) are refused with kWSAESHUTDOWN.
// Any thread. Returns 0 or an error.
std::uint32_t ShutdownSocket(SocketHandle socket, int how);

// setsockopt(SOL_SOCKET, SO_LINGER, {on = 1, time = 0}): the following CloseSocket resets the
// connection and discards unsent data. Any thread. Returns 0 or an error.
std::uint32_t SetAbortiveLinger(SocketHandle socket);

// setsockopt(SOL_SOCKET, SO_REUSEADDR, 1) on a socket about to be bound as a listener. On
// Linux a port cannot be bound again while connections accepted from an earlier listener on
// it linger in TIME_WAIT; this lets a listener that was closed (paused) listen again at once.
// Linux still refuses a second listener on a port that is actively listened on.
// Any thread. Returns 0 or an error.
std::uint32_t SetReuseAddress(SocketHandle socket);

// SO_REUSEPORT, set before the bind: listeners of several processes of the same user that
// all set it share the port, and the kernel spreads new connections among them.
// Any thread. Returns 0 or an error.
std::uint32_t SetReusePort(SocketHandle socket);

} // namespace Velmora::Platform
