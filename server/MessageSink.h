#pragma once

// Where the echo server's framing sends what it makes of a connection's
// stream: complete messages and the request to close the connection, and
// the connection's in-order list, on which a refusal waits its turn behind
// the messages before it. The program's sink is the echo worker pool
// (CThreadPool); a test or fuzz target can put its own in its place.

#include <cstdint>

namespace Velmora::Socket
{
class CAsyncSocket;
class CBuffer;
class CInOrderBufferList;
} // namespace Velmora::Socket

namespace Velmora::Kelvane
{

class CSocketServer;

namespace StageTimes
{
class CConnectionStamps;
}

class IMessageSink
{
public:
   // What a message waiting for its echo counts toward its connection's
   // back-pressure bound: more than its buffer, as it also holds a place in
   // the queue that every connection shares, so that one connection's share
   // of that queue stays small (64 messages under kelvane's 256 KiB). The
   // sink adds it for each dispatched message and takes it off when the
   // message leaves the connection's list; a refusal parked there counts
   // the same.
   static constexpr std::uint32_t kPendingBytesPerMessage = 4096;

   // The accept thread, no lock held, before the connection's first receive
   // is posted: creates the connection's in-order list. `address` may be
   // ignored. `server` is the echo server that accepted the connection, whose
   // sends the echo of each message holds (CSocketServer::HoldEchoSends);
   // null where the connection has none (a test's own manager).
   virtual void OnConnectionEstablished(Socket::CAsyncSocket* socket,
                                        const Socket::CBuffer* address, CSocketServer* server) = 0;

   // The thread releasing the socket, when no work item refers to it any
   // more: deletes the connection's list and whatever is parked in it.
   virtual void OnSocketReleased(Socket::CAsyncSocket* socket) = 0;

   // Any thread holding a reference: the connection's list (null before
   // OnConnectionEstablished).
   virtual Socket::CInOrderBufferList*
   GetPerConnectionData(const Socket::CAsyncSocket* socket) const = 0;

   // The thread dropping the socket's last reference: a graceful close of
   // the connection, later.
   virtual void DispatchConnectionClosing(Socket::CAsyncSocket* socket) = 0;

   // The I/O thread assembling the connection, inside its connector's lock:
   // the complete message (its sequence number orders it within its
   // connection) to be echoed. The caller keeps its own references; the
   // message counts kPendingBytesPerMessage on the socket until it leaves
   // the connection's list.
   virtual void DispatchMessageReady(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) = 0;

#if VELMORA_STAGE_TIMES
   // Any thread holding a reference: the stamps of the connection's messages (StageTimes.h),
   // or null where none are kept.
   virtual StageTimes::CConnectionStamps*
   GetStageStamps(const Socket::CAsyncSocket* /*socket*/) const
   {
      return nullptr;
   }
#endif

protected:
   ~IMessageSink() = default;
};

} // namespace Velmora::Kelvane
