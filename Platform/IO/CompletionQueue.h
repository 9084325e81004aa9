#pragma once

// A multi-consumer queue of completion packets, standing in for a completion
// port: producers post (key, bytes, overlapped, error) packets, consumers take
// them one at a time. A consumer blocked in Get is handed a packet directly;
// the most recently blocked consumer is woken first (LIFO), which keeps the
// hottest threads busy and lets idle ones sleep. A blocked consumer spins a
// while before it sleeps, as long as recent waits suggest the next packet is
// near (AdaptiveSpin.h), and a packet handed to one that still spins needs no
// wake-up call.
//
// Concurrency limit: at most `concurrency` consumers run at once. A consumer
// runs from a Get that returned a packet until its next Get, except while it
// sleeps in one of the platform's own waits (futexes, events, WaitAny, a
// thread's Wait): then another consumer may be given work, and when the
// sleeper wakes it runs again even if that puts the count over the limit for
// a while, as a completion port allows.
//
// A queue with sockets has no threads of its own: a consumer that finds it
// empty waits for socket readiness itself and turns each ready socket into a
// work item; it keeps the first for itself and hands the rest on, and whoever
// takes an item runs the socket's operations and returns the completion that
// comes of them. Several consumers wait for readiness at once, as many as the
// limit leaves beside the running ones (at least one), so that a ready socket
// is mostly run by the thread that saw it, with no hand-over and no wake-up.
// A post that finds no consumer blocked in Get wakes one of those waiting
// for readiness.
#include <Platform/Sync/AdaptiveSpin.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <pthread.h>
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
   // Any thread: a queue that lets `concurrency` consumers run at once (0: as
   // many as this process may use processors).
   explicit CompletionQueue(std::uint32_t concurrency = 0);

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
   // It also lets a burst of posts from other threads queue behind a consumer that was just
   // handed a packet and is still waking up (at most kBehindWaking for each such consumer),
   // instead of waking one more consumer for each post: that consumer's next Gets take them.
   void SetKeepConsumerPosts(bool keep);

   // Before the queue is used: the most ready sockets that one wait for readiness takes
   // (1 to kMaxReadinessBatch). The consumer that waited runs the first at once and keeps the
   // others for its next Gets; what one wait does not take stays ready for the other consumers.
   // A larger batch means fewer waits per ready socket; a smaller one lets other consumers
   // share a burst sooner, so that the last socket of a batch does not wait long behind the
   // handlers before it. A queue with one consumer has no one to share with.
   void SetReadinessBatch(std::uint32_t sockets);
   static constexpr std::uint32_t kDefaultReadinessBatch = 8;
   static constexpr std::uint32_t kMaxReadinessBatch = 32;

   // Any thread: the batch set (or the default).
   std::uint32_t ReadinessBatch() const { return m_readinessBatch; }

   // Any thread: the number of consumers blocked in Get at this moment, the
   // ones waiting for socket readiness included (a snapshot, for tests and
   // monitors).
   std::size_t BlockedWaiters();

   // Any thread: the number of consumers waiting for socket readiness at this
   // moment (a snapshot, for tests and monitors).
   std::size_t PollingConsumers();

   // Any thread: the concurrency limit in force.
   std::uint32_t Concurrency() const { return m_limit; }

   // Any thread: the number of consumers counted as running now (a snapshot,
   // for tests and monitors).
   std::size_t RunningConsumers();

   // A thread that ends, last thing: it no longer counts as a consumer of any
   // queue (called by this layer's thread-exit hook).
   static void ConsumerEnds() noexcept;

   // Extension point for the socket layer: one object per queue, created on
   // first use by `make` (thread-safe, exactly once; `make` must not return
   // null, and runs without any lock of the queue held), destroyed at the
   // start of ~CompletionQueue.
   //
   // An attachment that polls (Polls() true) is driven by the consumers: a
   // consumer that finds the queue empty calls Poll, without any lock of the
   // queue, while few enough others do (see above). Poll may post work items
   // of its own (packets whose overlapped is the attachment): the consumer
   // that takes one calls Run with it instead of returning it, and returns
   // the first packet that Run posts, if any. The items that the polling
   // consumer posts are kept for it as far as they fit, and run by its next
   // Gets; they go back to the queue if it sleeps in a platform wait, turns to
   // another queue or ends.
   struct Attachment
   {
      virtual ~Attachment() = default;
      // Any thread, once: whether the queue's consumers should call Poll.
      virtual bool Polls() const { return false; }
      // Several consumers at once: waits until `deadline` (a Futex clock time,
      // or Futex::kNoDeadline) for ready sockets, or until Interrupt, and posts
      // to `queue` what the readiness calls for. A readiness goes to one of
      // the consumers waiting at the time.
      virtual void Poll(CompletionQueue& /*queue*/, std::int64_t /*deadline*/) {}
      // A consumer, without any lock of the queue: runs a work item that Poll
      // posted.
      virtual void Run(const CompletionPacket& /*item*/) {}
      // Any thread: makes one Poll in progress (or else the next one) return
      // soon.
      virtual void Interrupt() {}
   };
   Attachment& Attach(const std::function<std::unique_ptr<Attachment>()>& make);

   struct Waiter;
   struct Consumer;

private:
   // A mutex that spins briefly before it sleeps: its holders keep it for a few dozen
   // instructions, and the running consumers all pass through it.
   class Lock
   {
   public:
      Lock() noexcept;
      ~Lock();
      Lock(const Lock&) = delete;
      Lock& operator=(const Lock&) = delete;
      void lock() noexcept { pthread_mutex_lock(&m_mutex); }
      void unlock() noexcept { pthread_mutex_unlock(&m_mutex); }

   private:
      pthread_mutex_t m_mutex;
   };

   class Wakes;
   class Deadline;

   void Push(const CompletionPacket& packet);
   bool KeepForHandler(const CompletionPacket& packet);
   bool KeepForPoller(const CompletionPacket& packet);
   bool KeepPollersOwnLocked(const CompletionPacket& packet);
   bool HandToWaiterLocked(const CompletionPacket& packet, Wakes& wakes);
   std::uint32_t QueueLocked(const CompletionPacket& packet, bool behindWaking, Wakes& wakes);
   bool PopLocked(CompletionPacket& packet);
   bool Take(CompletionPacket& packet, std::int64_t timeoutMs);
   bool TakeOne(CompletionPacket& packet, Deadline& deadline, bool wait);
   bool TakeQueuedLocked(CompletionPacket& packet);
   bool MayLookLocked() const;
   bool MayPollLocked() const;
   enum class Blocked
   {
      kTaken,
      kTimedOut,
      kToPoll
   };
   Blocked Block(CompletionPacket& packet, Deadline& deadline, std::unique_lock<Lock>& lock,
                 Wakes& wakes);
   std::uint32_t AwaitHand(Waiter& waiter, std::uint64_t number, Deadline& deadline);
   bool RunWork(const CompletionPacket& item, CompletionPacket& packet);
   bool PollOnce(CompletionPacket& packet, std::int64_t deadline, std::unique_lock<Lock>& lock);
   void UnlinkWaiterLocked(Waiter& waiter);
   Waiter* PopWaiterLocked();
   void HandLocked(Waiter& waiter, Wakes& wakes);
   void DispatchLocked(Wakes& wakes, bool promotePoller);
   void Enter(Consumer& consumer);
   void Leave(Consumer& consumer) noexcept;
   void StopRunning(Consumer& consumer) noexcept;
   void StartRunning(Consumer& consumer) noexcept;

   // The observer of the platform's waits that a consumer's first Get installs on its thread
   // (see Futex::WaitObserver): around a sleep, if this thread counts as running on a queue
   // it stops counting (and another consumer may be given work) until ConsumerWakes. Take
   // the queue's lock; never called with it held.
   static void ConsumerSleeps() noexcept;
   static void ConsumerWakes() noexcept;

   static constexpr std::size_t kInitialRing = 64;

   Lock m_lock;
   // Ring of queued packets (guarded by m_lock); grows, never shrinks, so a
   // steady state allocates nothing.
   std::vector<CompletionPacket> m_ring;
   std::size_t m_head = 0;
   std::size_t m_count = 0;
   // Blocked consumers, most recent first (guarded by m_lock).
   Waiter* m_waiters = nullptr;
   // Threads that count, or counted and will again, as consumers of this
   // queue (guarded by m_lock); the destructor makes them forget the queue.
   Consumer* m_consumers = nullptr;
   const std::uint32_t m_limit;
   // Consumers running now (guarded by m_lock).
   std::uint32_t m_running = 0;
   // The attachment if it polls; set once, before any socket can post.
   std::atomic<Attachment*> m_poller{nullptr};
   // Consumers inside Poll; one of them has been interrupted and none has
   // returned since (both guarded by m_lock).
   std::uint32_t m_pollers = 0;
   bool m_pollInterrupted = false;
   // Consumers handed a packet whose threads have not woken yet (changed under m_lock when
   // handing, by the woken thread without it).
   std::atomic<std::uint32_t> m_waking{0};
   static constexpr std::uint32_t kBehindWaking = 2;
   // The last Poll found more than one socket ready (guarded by m_lock).
   bool m_readinessBatches = false;

   bool m_keepConsumerPosts = false;
   std::uint32_t m_readinessBatch = kDefaultReadinessBatch;

   // How long blocked consumers spin before they sleep, and which of them spin: the kSpinners
   // newest, which are handed packets first. Each blocked consumer takes the next number
   // (under m_lock, as it joins the waiters' list) and spins only while fewer than kSpinners
   // have blocked after it; an older one then sleeps, so the spinning is never left to waiters
   // that the next packets pass by.
   AdaptiveSpin m_spin;
   std::atomic<std::uint64_t> m_waitersBlocked{0};
   static constexpr std::uint64_t kSpinners = 2;

   std::once_flag m_attachOnce;
   std::unique_ptr<Attachment> m_attachment;
};

// Ties socket `fd` to `queue`, so that its overlapped operations complete there
// with `key`. Returns 0 or an error number. Provided by the socket layer.
std::uint32_t AssociateSocket(CompletionQueue& queue, int fd, std::uintptr_t key);

} // namespace Velmora::Platform
