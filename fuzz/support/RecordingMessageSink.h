#pragma once

// The echo server's message sink for the echo-framing fuzz target: instead
// of the worker pool's threads, a queue that the target runs itself, so
// that every echo happens at a point the input decides. Each connection's
// in-order list lives in its own socket slot, on the socket's shared lock,
// as the pool keeps it. One fuzz input at a time, on one thread.

#include <server/MessageSink.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora::Win32
{
class CNamedIndex;
class ISharedCriticalSection;
} // namespace Velmora::Win32

namespace EchoFramingFuzz
{

class CRecordingMessageSink final : public Velmora::Kelvane::IMessageSink
{
public:
   // Before the socket allocator exists: registers the slot of the lists in
   // `slotRegistry`. `locks` must outlive the sink.
   CRecordingMessageSink(Velmora::Win32::ISharedCriticalSection& locks,
                         Velmora::Win32::CNamedIndex& slotRegistry);

   void OnConnectionEstablished(Velmora::Socket::CAsyncSocket* socket,
                                const Velmora::Socket::CBuffer* address,
                                Velmora::Kelvane::CSocketServer* server) override;
   void OnSocketReleased(Velmora::Socket::CAsyncSocket* socket) override;
   Velmora::Socket::CInOrderBufferList*
   GetPerConnectionData(const Velmora::Socket::CAsyncSocket* socket) const override;
   void DispatchConnectionClosing(Velmora::Socket::CAsyncSocket* socket) override;

   // Records the message with a reference of its own; with `immediate` set
   // the queue runs at once.
   void DispatchMessageReady(Velmora::Socket::CAsyncSocket* socket,
                             Velmora::Socket::CBuffer* buffer) override;

   // Each queued message is offered to its connection's list, and every
   // message that is due is written back whole and given up, in sequence
   // order (the echo's contract; how a worker splits its writes is its own).
   void RunWorkers();

   // The dispatched messages are taken at once (false: only by RunWorkers).
   bool immediate = true;
   // Messages dispatched since the sink was made.
   std::size_t dispatched = 0;

private:
   struct Item
   {
      Velmora::Socket::CAsyncSocket* socket;
      Velmora::Socket::CBuffer* buffer;
   };

   Velmora::Win32::ISharedCriticalSection& m_locks;
   const std::uint32_t m_slot;
   std::vector<Item> m_queue;
};

} // namespace EchoFramingFuzz
