// The consumers' side of the completion queue: taking a packet (Get), running an
// attachment's work, blocking on the waiters' list, spinning before the sleep, and waiting
// for readiness. The posting side and the counts are in CompletionQueue.cpp.

#include <Platform/IO/CompletionQueue.h>

#include <Platform/IO/CompletionQueueState.h>
#include <Platform/Sync/AdaptiveSpin.h>

namespace Velmora::Platform
{

using QueueState::KeptPackets;
using QueueState::t_consumer;
using QueueState::t_kept;
using QueueState::t_poll;
using QueueState::t_work;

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

} // namespace Velmora::Platform
