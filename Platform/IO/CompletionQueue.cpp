#include <Platform/IO/CompletionQueue.h>

#include <Platform/IO/CompletionQueueState.h>
#include <Platform/Sync/AdaptiveSpin.h>
#include <Platform/System/SystemInfo.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace Velmora::Platform
{

using QueueState::KeptPackets;
using QueueState::t_consumer;
using QueueState::t_kept;
using QueueState::t_poll;
using QueueState::t_work;

CompletionQueue::Lock::Lock() noexcept
{
   pthread_mutexattr_t attributes;
   pthread_mutexattr_init(&attributes);
   pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
   pthread_mutex_init(&m_mutex, &attributes);
   pthread_mutexattr_destroy(&attributes);
}

CompletionQueue::Lock::~Lock()
{
   pthread_mutex_destroy(&m_mutex);
}

// The ring starts at its first size, so that the first packet ever queued (which, with
// packets handed straight to waiters or kept for their consumers, may come long after start)
// does not allocate in the middle of a steady state.
CompletionQueue::CompletionQueue(std::uint32_t concurrency)
    : m_ring(kInitialRing), m_limit(concurrency != 0 ? concurrency : GetProcessorCount())
{
}

void CompletionQueue::SetKeepConsumerPosts(bool keep)
{
   m_keepConsumerPosts = keep;
}

void CompletionQueue::SetReadinessBatch(std::uint32_t sockets)
{
   if (sockets == 0 || sockets > kMaxReadinessBatch)
   {
      throw std::invalid_argument("CompletionQueue::SetReadinessBatch(): 1 to 32 sockets");
   }
   m_readinessBatch = sockets;
}

CompletionQueue::~CompletionQueue()
{
   {
      // Threads that took packets from this queue forget it; their next Get, wait or end
      // touches it no more.
      std::lock_guard<Lock> lock(m_lock);
      for (Consumer* consumer = m_consumers; consumer != nullptr; consumer = consumer->next)
      {
         consumer->queue.store(nullptr, std::memory_order_release);
      }
      m_consumers = nullptr;
   }
   m_poller.store(nullptr, std::memory_order_relaxed);
   m_attachment.reset();
}

void CompletionQueue::Push(const CompletionPacket& packet)
{
   if (m_count == m_ring.size())
   {
      std::vector<CompletionPacket> larger(m_ring.empty() ? kInitialRing : m_ring.size() * 2);
      for (std::size_t i = 0; i < m_count; ++i)
      {
         larger[i] = m_ring[(m_head + i) % m_ring.size()];
      }
      m_ring.swap(larger);
      m_head = 0;
   }
   m_ring[(m_head + m_count) % m_ring.size()] = packet;
   ++m_count;
}

bool CompletionQueue::PopLocked(CompletionPacket& packet)
{
   if (m_count == 0)
   {
      return false;
   }
   packet = m_ring[m_head];
   m_head = (m_head + 1) % m_ring.size();
   --m_count;
   return true;
}

CompletionQueue::Waiter* CompletionQueue::PopWaiterLocked()
{
   Waiter* waiter = m_waiters;
   m_waiters = waiter->next;
   if (m_waiters != nullptr)
   {
      m_waiters->previous = nullptr;
   }
   return waiter;
}

void CompletionQueue::UnlinkWaiterLocked(Waiter& waiter)
{
   QueueState::Unlink(m_waiters, waiter);
}

// A blocked consumer, off the waiters' list, with its packet in place: it counts as running
// from now, and as waking until its thread sees the packet; its word is woken once the lock
// is given back.
void CompletionQueue::HandLocked(Waiter& waiter, Wakes& wakes)
{
   ++m_running;
   m_waking.fetch_add(1, std::memory_order_relaxed);
   waiter.Hand(Waiter::kHanded, wakes);
}

// Gives queued packets to blocked consumers while the limit lets more run; if packets are
// left that someone may run but the consumer inside Poll holds no packet yet, interrupts it;
// with `promotePoller`, if nobody waits for readiness while consumers sleep idle, wakes the
// most recent of them to do it. Stops early when `wakes` is full (the caller flushes and calls
// again).
void CompletionQueue::DispatchLocked(Wakes& wakes, bool promotePoller)
{
   while (m_count > 0 && m_running < m_limit && m_waiters != nullptr && !wakes.Full())
   {
      Waiter* waiter = PopWaiterLocked();
      PopLocked(waiter->packet);
      HandLocked(*waiter, wakes);
   }
   Attachment* poller = m_poller.load(std::memory_order_relaxed);
   if (poller == nullptr || m_running >= m_limit)
   {
      return;
   }
   if (m_count > 0 && m_pollers > 0 && !m_pollInterrupted)
   {
      // One interrupt at a time: the consumer it wakes dispatches again when it returns.
      m_pollInterrupted = true;
      wakes.Interrupt(poller);
   }
   else if (promotePoller && m_count == 0 && m_pollers == 0 && m_waiters != nullptr &&
            !wakes.Full())
   {
      Waiter* waiter = PopWaiterLocked();
      waiter->Hand(Waiter::kPoll, wakes);
   }
}

std::uint32_t CompletionQueue::Post(const CompletionPacket& packet)
{
   bool handedOver = false;
   return Post(packet, handedOver);
}

std::uint32_t CompletionQueue::Post(const CompletionPacket& packet, bool& handedOver)
{
   handedOver = false;
   if (KeepForHandler(packet) || KeepForPoller(packet))
   {
      return 0;
   }
   Wakes wakes;
   std::lock_guard<Lock> lock(m_lock);
   if (KeepPollersOwnLocked(packet))
   {
      return 0;
   }
   // A consumer handed a packet is still waking up: a burst of posts (a connection's writes,
   // posted one after another) queues behind it instead of waking one more thread for each,
   // and it takes them on its next Gets.
   const bool behindWaking =
       m_keepConsumerPosts && m_count < kBehindWaking * m_waking.load(std::memory_order_relaxed);
   if (!behindWaking && HandToWaiterLocked(packet, wakes))
   {
      handedOver = true;
      return 0;
   }
   return QueueLocked(packet, behindWaking, wakes);
}

// Without the lock: keeps `packet` for this thread if it is the next step of the handler that
// runs on it (see SetKeepConsumerPosts): this thread takes it when the handler returns, with
// no wake-up, and no other thread works on the same connection meanwhile.
bool CompletionQueue::KeepForHandler(const CompletionPacket& packet)
{
   if (!m_keepConsumerPosts || !t_kept.handling || t_kept.queue != this ||
       t_kept.count == KeptPackets::kCapacity)
   {
      return false;
   }
   t_kept.packets[(t_kept.head + t_kept.count) % KeptPackets::kCapacity] = packet;
   ++t_kept.count;
   return true;
}

// Without the lock: keeps `packet` for this thread when it comes from this thread's Poll or
// work item and this thread counts as running already, so nothing shared changes.
bool CompletionQueue::KeepForPoller(const CompletionPacket& packet)
{
   if (t_poll.queue != this)
   {
      return false;
   }
   if (t_poll.kept && t_work.count + 1 < m_readinessBatch &&
       packet.overlapped == m_poller.load(std::memory_order_relaxed))
   {
      // More readiness for the consumer that polled, which counts as running already and
      // runs it after its first; what does not fit goes to the others.
      ++t_poll.posted;
      t_work.Push(this, packet);
      return true;
   }
   if (t_poll.counted && !t_poll.kept)
   {
      // The first completion of a work item that this consumer runs.
      ++t_poll.posted;
      t_poll.kept = true;
      t_poll.packet = packet;
      return true;
   }
   return false;
}

// With the lock: counts a post of this thread's Poll, and keeps `packet` as the consumer's own
// if it holds none yet and may run: it runs it as soon as Poll (or the work item) returns, and
// counts as running from now, so the rest of a batch goes to others.
bool CompletionQueue::KeepPollersOwnLocked(const CompletionPacket& packet)
{
   if (t_poll.queue != this)
   {
      return false;
   }
   ++t_poll.posted;
   if (t_poll.kept || (!t_poll.counted && m_running >= m_limit))
   {
      return false;
   }
   t_poll.kept = true;
   t_poll.packet = packet;
   if (!t_poll.counted)
   {
      ++m_running;
   }
   return true;
}

// With the lock: hands a packet to the most recent blocked consumer if the limit lets one more
// run. Waiters may run while the ring still holds packets only until the dispatch that a change
// of the running count starts has handed them out, so the oldest packet goes first and
// `packet` takes its place in the ring.
bool CompletionQueue::HandToWaiterLocked(const CompletionPacket& packet, Wakes& wakes)
{
   if (m_waiters == nullptr || m_running >= m_limit)
   {
      return false;
   }
   Waiter* waiter = PopWaiterLocked();
   if (PopLocked(waiter->packet))
   {
      // The ring has room again, so this allocates nothing.
      Push(packet);
   }
   else
   {
      waiter->packet = packet;
   }
   HandLocked(*waiter, wakes);
   return true;
}

// With the lock: queues `packet`, and hands queued packets to blocked consumers as the limit
// allows, unless the post queues behind a waking consumer or comes from this thread's own
// Poll (which need not interrupt itself). Returns 0 or ENOMEM.
std::uint32_t CompletionQueue::QueueLocked(const CompletionPacket& packet, bool behindWaking,
                                           Wakes& wakes)
{
   try
   {
      Push(packet);
   }
   catch (const std::bad_alloc&)
   {
      return ENOMEM;
   }
   const bool fromPoller = t_poll.queue == this;
   if (!behindWaking && (!fromPoller || t_poll.counted))
   {
      DispatchLocked(wakes, false);
   }
   return 0;
}

bool CompletionQueue::Get(CompletionPacket& packet, std::int64_t timeoutMs)
{
   t_kept.handling = false;
   if (t_kept.count > 0)
   {
      if (t_kept.queue == this)
      {
         // Still running: the kept packet is the same handler's next step.
         packet = t_kept.packets[t_kept.head];
         t_kept.head = (t_kept.head + 1) % KeptPackets::kCapacity;
         --t_kept.count;
         t_kept.handling = true;
         return true;
      }
      t_kept.GiveBack();
   }
   if (!t_work.Empty())
   {
      if (t_work.queue == this)
      {
         // Still running: the sockets that this consumer's last Poll found ready.
         while (!t_work.Empty())
         {
            if (RunWork(t_work.Pop(), packet))
            {
               t_kept.queue = this;
               t_kept.handling = true;
               return true;
            }
         }
      }
      else
      {
         t_work.GiveBack();
      }
   }
   Consumer& consumer = t_consumer;
   if (consumer.queue.load(std::memory_order_relaxed) != this)
   {
      Enter(consumer);
   }
   if (!Take(packet, timeoutMs))
   {
      return false;
   }
   t_kept.queue = this;
   t_kept.handling = true;
   return true;
}

// The end of a Get's wait, read from the clock only once the Get has to wait or poll: a Get
// that finds a packet waiting reads no clock (which costs more than the rest of such a Get).
class CompletionQueue::Deadline
{
public:
   explicit Deadline(std::int64_t timeoutMs) : m_timeoutMs(timeoutMs) {}

   // A Futex clock time, or Futex::kNoDeadline for no limit; the same on every call.
   std::int64_t Value()
   {
      if (!m_known)
      {
         m_value = m_timeoutMs == 0 ? Futex::Now() : Futex::DeadlineAfter(m_timeoutMs);
         m_known = true;
      }
      return m_value;
   }

private:
   std::int64_t m_timeoutMs;
   std::int64_t m_value = 0;
   bool m_known = false;
};

bool CompletionQueue::Take(CompletionPacket& packet, std::int64_t timeoutMs)
{
   Deadline deadline(timeoutMs);
   for (;;)
   {
      if (!TakeOne(packet, deadline, timeoutMs != 0))
      {
         return false;
      }
      Attachment* poller = m_poller.load(std::memory_order_relaxed);
      if (poller == nullptr || packet.overlapped != poller)
      {
         return true;
      }
      if (RunWork(packet, packet))
      {
         return true;
      }
      // Readiness kept for this consumer comes before anything else it could take.
      while (!t_work.Empty())
      {
         if (RunWork(t_work.Pop(), packet))
         {
            return true;
         }
      }
   }
}

// The attachment's own work (a ready socket's operations), run by this consumer, which counts
// as running meanwhile; true with the first completion that comes of it in `packet`.
bool CompletionQueue::RunWork(const CompletionPacket& item, CompletionPacket& packet)
{
   Attachment* poller = m_poller.load(std::memory_order_relaxed);
   t_poll.queue = this;
   t_poll.counted = true;
   t_poll.kept = false;
   t_poll.posted = 0;
   poller->Run(item);
   t_poll.queue = nullptr;
   if (t_poll.kept)
   {
      packet = t_poll.packet;
      return true;
   }
   return false;
}

namespace
{
// A deadline already past: a Poll that only looks.
constexpr std::int64_t kLookOnly = 0;
} // namespace

// Takes one packet (or work item) as Get does; `wait` false: only what is there, and one
// look for readiness.
bool CompletionQueue::TakeOne(CompletionPacket& packet, Deadline& deadline, bool wait)
{
   Consumer& consumer = t_consumer;
   Wakes wakes;
   std::unique_lock<Lock> lock(m_lock);
   // Only a consumer back from a packet takes the quick look below.
   bool looked = !consumer.running;
   if (consumer.running)
   {
      consumer.running = false;
      --m_running;
   }
   for (;;)
   {
      if (TakeQueuedLocked(packet))
      {
         return true;
      }
      if (!looked && MayLookLocked())
      {
         looked = true;
         if (PollOnce(packet, kLookOnly, lock))
         {
            return true;
         }
         continue;
      }
      if (m_count == 0 && MayPollLocked())
      {
         if (PollOnce(packet, deadline.Value(), lock))
         {
            return true;
         }
         if (deadline.Value() != Futex::kNoDeadline && Futex::Now() >= deadline.Value())
         {
            // No longer the one that waits for readiness: another idle consumer takes over.
            DispatchLocked(wakes, true);
            return false;
         }
         continue;
      }
      if (!wait)
      {
         return false;
      }
      switch (Block(packet, deadline, lock, wakes))
      {
      case Blocked::kTaken:
         return true;
      case Blocked::kTimedOut:
         return false;
      case Blocked::kToPoll:
         break;
      }
   }
}

// With the lock: takes the oldest queued packet if the limit lets this consumer run, and counts
// it as running.
bool CompletionQueue::TakeQueuedLocked(CompletionPacket& packet)
{
   if (m_count == 0 || m_running >= m_limit)
   {
      return false;
   }
   PopLocked(packet);
   ++m_running;
   t_consumer.running = true;
   return true;
}

// With the lock, the queue empty: whether a consumer back from a packet takes one look at
// what is ready, without waiting, before it sleeps: every place to wait for readiness is
// taken, yet it may run, and the last wait found several sockets ready. It mostly finds a
// socket and runs on, instead of sleeping and being woken again for the next batch.
bool CompletionQueue::MayLookLocked() const
{
   return m_count == 0 && m_readinessBatches && m_running < m_limit && !MayPollLocked() &&
          m_poller.load(std::memory_order_relaxed) != nullptr;
}

// Entered with the lock, which it gives up: blocks this consumer on the waiters' list until a
// packet is handed to it (kTaken, with the packet), it is woken to wait for readiness (kToPoll,
// the lock held again) or the deadline passes (kTimedOut; a packet queued meanwhile that it
// may run is then as good as one handed).
CompletionQueue::Blocked CompletionQueue::Block(CompletionPacket& packet, Deadline& deadline,
                                                std::unique_lock<Lock>& lock, Wakes& wakes)
{
   Waiter waiter;
   QueueState::PushFront(m_waiters, waiter);
   const std::uint64_t number = m_waitersBlocked.load(std::memory_order_relaxed) + 1;
   m_waitersBlocked.store(number, std::memory_order_relaxed);
   lock.unlock();
   wakes.Flush();
   std::uint32_t ready = AwaitHand(waiter, number, deadline);
   if (ready == Waiter::kSleeping)
   {
      lock.lock();
      ready = waiter.ready.load(std::memory_order_acquire);
      if (ready == Waiter::kSleeping)
      {
         UnlinkWaiterLocked(waiter);
         return TakeQueuedLocked(packet) ? Blocked::kTaken : Blocked::kTimedOut;
      }
      // Chosen just as the time ran out.
   }
   if (ready == Waiter::kHanded)
   {
      m_waking.fetch_sub(1, std::memory_order_relaxed);
      // Counted as running by the thread that chose it.
      packet = waiter.packet;
      t_consumer.running = true;
      return Blocked::kTaken;
   }
   if (!lock.owns_lock())
   {
      lock.lock();
   }
   return Blocked::kToPoll;
}

// Without the lock: waits until `waiter` (the `number`th to block) is chosen (returns kHanded
// or kPoll) or the deadline passes (returns kSleeping; the caller decides under the lock). It
// spins while it is one of the kSpinners newest waiters, which LIFO hands to first; once its
// spin runs out, or kSpinners have blocked after it, it announces its sleep on the word and
// sleeps.
std::uint32_t CompletionQueue::AwaitHand(Waiter& waiter, std::uint64_t number, Deadline& deadline)
{
   std::uint32_t ready = Waiter::kWaiting;
   bool outranked = false;
   const auto doneSpinning = [&]
   {
      ready = waiter.ready.load(std::memory_order_acquire);
      outranked = m_waitersBlocked.load(std::memory_order_relaxed) - number >= kSpinners;
      return ready != Waiter::kWaiting || outranked;
   };
   const std::int64_t start = Futex::Now();
   const bool caught =
       AdaptiveSpin::Spin(start, m_spin.Budget(), doneSpinning) && ready != Waiter::kWaiting;
   if (!caught &&
       waiter.ready.compare_exchange_strong(ready, Waiter::kSleeping, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
   {
      ready = Waiter::kSleeping;
      while (ready == Waiter::kSleeping)
      {
         const int result =
             Futex::WaitUntil(waiter.ready, Waiter::kSleeping, deadline.Value(), false);
         ready = waiter.ready.load(std::memory_order_acquire);
         if (result == ETIMEDOUT)
         {
            break;
         }
      }
   }
   if (!outranked)
   {
      // A newest waiter, even one whose spin was 0, tells how long the wait lasted; one that
      // newer waiters outranked says nothing of how soon packets come.
      m_spin.Record(Futex::Now() - start);
   }
   return ready;
}

// With the lock held: whether a consumer that finds the queue empty may wait for readiness.
// Those waiting and those running stay within the limit, so that every readiness that comes
// can be run by the consumer that sees it; one may always wait, so that readiness is seen
// while all run.
bool CompletionQueue::MayPollLocked() const
{
   return m_poller.load(std::memory_order_relaxed) != nullptr &&
          (m_pollers == 0 || m_pollers + m_running < m_limit);
}

// With the lock held on entry; gives it up around the Poll. Returns true with a packet and the
// lock given back, or false with the lock held again.
bool CompletionQueue::PollOnce(CompletionPacket& packet, std::int64_t deadline,
                               std::unique_lock<Lock>& lock)
{
   Attachment* poller = m_poller.load(std::memory_order_relaxed);
   ++m_pollers;
   lock.unlock();
   t_poll.queue = this;
   t_poll.counted = false;
   t_poll.kept = false;
   t_poll.posted = 0;
   poller->Poll(*this, deadline);
   t_poll.queue = nullptr;
   Wakes wakes;
   lock.lock();
   --m_pollers;
   // Whichever consumer returns, it dispatches below, and interrupts another if the queue
   // still holds packets for one.
   m_pollInterrupted = false;
   bool got = false;
   if (t_poll.kept)
   {
      packet = t_poll.packet;
      t_consumer.running = true;
      got = true;
   }
   else
   {
      got = TakeQueuedLocked(packet);
   }
   // A batch of more than one packet means traffic on several sockets: while this consumer
   // runs its own, an idle one waits for the next readiness.
   const bool promote = got && t_poll.posted > 1;
   m_readinessBatches = t_poll.posted > 1;
   DispatchLocked(wakes, promote);
   while (wakes.Full())
   {
      lock.unlock();
      wakes.Flush();
      lock.lock();
      DispatchLocked(wakes, promote);
   }
   lock.unlock();
   wakes.Flush();
   // A consumer that got a packet returns with the lock given back; one that goes on
   // waiting needs it again.
   if (!got)
   {
      lock.lock();
   }
   return got;
}

std::size_t CompletionQueue::BlockedWaiters()
{
   std::lock_guard<Lock> lock(m_lock);
   std::size_t count = m_pollers;
   for (const Waiter* waiter = m_waiters; waiter != nullptr; waiter = waiter->next)
   {
      ++count;
   }
   return count;
}

std::size_t CompletionQueue::PollingConsumers()
{
   std::lock_guard<Lock> lock(m_lock);
   return m_pollers;
}

std::size_t CompletionQueue::RunningConsumers()
{
   std::lock_guard<Lock> lock(m_lock);
   return m_running;
}

CompletionQueue::Attachment&
CompletionQueue::Attach(const std::function<std::unique_ptr<Attachment>()>& make)
{
   std::call_once(m_attachOnce,
                  [&]
                  {
                     std::unique_ptr<Attachment> attachment = make();
                     if (!attachment)
                     {
                        throw std::logic_error("CompletionQueue::Attach(): no attachment made");
                     }
                     m_attachment = std::move(attachment);
                     if (m_attachment->Polls())
                     {
                        Wakes wakes;
                        std::lock_guard<Lock> lock(m_lock);
                        m_poller.store(m_attachment.get(), std::memory_order_release);
                        // Consumers already asleep in Get know nothing of readiness yet.
                        DispatchLocked(wakes, true);
                     }
                  });
   return *m_attachment;
}

} // namespace Velmora::Platform
