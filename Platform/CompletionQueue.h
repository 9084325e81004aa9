#pragma once

// A multi-consumer queue of completion packets, standing in for a completion
// port: producers post (key, bytes, overlapped, error) packets, consumers take
// them one at a time. A consumer blocked in Get is handed a packet directly;
// the most recently blocked consumer is woken first (LIFO), which keeps the
// hottest threads busy and lets idle ones sleep. A consumer that finds the
// queue empty spins for a few microseconds first, and while consumers spin a
// post queues the packet for them instead of waking a sleeper (a wake-up
// costs far more than the spin). There is no concurrency limit: every
// blocked consumer may be given work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Velmora::Platform
{

// One completion. error != 0 means the operation completed and failed with
// that error number.
struct CompletionPacket
{
   std::uintptr_t key = 0;
   std::uint32_t bytes = 0;
   void* overlapped = nullptr;
   std::uint32_t error = 0;
};

class CompletionQueue
{
public:
   CompletionQueue();

   // Any one thread, once no thread uses the queue any more: destroys the
   // attachment first, then drops packets still queued.
   ~CompletionQueue();

   CompletionQueue(const CompletionQueue&) = delete;
   CompletionQueue& operator=(const CompletionQueue&) = delete;

   // Any thread. Queues one packet. Returns 0, or an error number on failure.
   std::uint32_t Post(const CompletionPacket& packet);

   // Post that also tells, through `handedOver`, whether the packet went straight to a
   // consumer blocked in Get (that consumer's Get returns it, so no other consumer can take
   // it) rather than into the queue. Left false on failure.
   std::uint32_t Post(const CompletionPacket& packet, bool& handedOver);

   // Any thread. Waits up to timeoutMs (negative: no limit) for one packet;
   // true with it, false on time-out. The most recently blocked waiter is
   // woken first (LIFO), as completion ports do.
   bool Get(CompletionPacket& packet, std::int64_t timeoutMs);

   // Before the queue is used: when set, the first two packets that a consumer's handler
   // posts to this queue (between a Get that returned a packet and the consumer's next Get)
   // are kept for that consumer: its next Gets return them first, in order, without a
   // wake-up, and no other consumer works on them meanwhile. That suits handlers whose posts
   // are their own connection's next steps. Only for consumers whose handlers never wait for
   // a packet they have posted; a consumer that ends, or turns to another queue, first
   // gives its kept packets back to the queue.
   void SetKeepConsumerPosts(bool keep);

   // Any thread: the number of consumers blocked in Get at this moment (a
   // snapshot, for tests and monitors).
   std::size_t BlockedWaiters();

   // Extension point for the socket layer: one object per queue, created on
   // first use by `make` (thread-safe, exactly once; `make` must not return
   // null, and runs without any lock of the queue held), destroyed at the
   // start of ~CompletionQueue.
   struct Attachment
   {
      virtual ~Attachment() = default;
   };
   Attachment& Attach(const std::function<std::unique_ptr<Attachment>()>& make);

   struct Waiter;

private:
   void Push(const CompletionPacket& packet);
   bool PopLocked(CompletionPacket& packet);
   bool Spin(CompletionPacket& packet);
   bool Take(CompletionPacket& packet, std::int64_t timeoutMs);

   static constexpr std::size_t kInitialRing = 64;

   std::mutex m_lock;
   // Ring of queued packets (guarded by m_lock); grows, never shrinks, so a
   // steady state allocates nothing.
   std::vector<CompletionPacket> m_ring;
   std::size_t m_head = 0;
   std::size_t m_count = 0;
   // m_count as last stored under m_lock, for spinning consumers to peek at.
   std::atomic<std::size_t> m_queued{0};
   // Consumers spinning briefly before they block; each of them takes the
   // lock, stops counting itself and looks at the ring before it sleeps, so
   // a packet queued for them is never stranded (decremented only under
   // m_lock).
   std::atomic<std::size_t> m_spinners{0};
   // Blocked consumers, most recent first (guarded by m_lock).
   Waiter* m_waiters = nullptr;

   bool m_keepConsumerPosts = false;

   std::once_flag m_attachOnce;
   std::unique_ptr<Attachment> m_attachment;
};

// Ties socket `fd` to `queue`, so that its overlapped operations complete there
// with `key`. Returns 0 or an error number. Provided by the socket layer.
std::uint32_t AssociateSocket(CompletionQueue& queue, int fd, std::uintptr_t key);

} // namespace Velmora::Platform
