#include <Platform/CompletionQueue.h>

#include <Platform/Futex.h>
#include <Platform/SystemInfo.h>
#include <Platform/Thread.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace Velmora::Platform
{

// A consumer blocked in Get, on its own stack. Post (or a consumer that stops
// running) hands it a packet under the queue lock and marks it; the consumer
// sleeps on `ready` alone, so each hand-over wakes exactly the one thread it
// chose.
struct CompletionQueue::Waiter
{
   static constexpr std::uint32_t kWaiting = 0;
   static constexpr std::uint32_t kHanded = 1;
   // Woken without a packet, to wait for socket readiness in its place.
   static constexpr std::uint32_t kPoll = 2;

   Waiter* next = nullptr;
   Waiter* previous = nullptr;
   std::atomic<std::uint32_t> ready{kWaiting};
   CompletionPacket packet;
};

// A thread's part in the concurrency limit: the queue it took its last packet
// from (or waits in), and whether it counts as running there.
struct CompletionQueue::Consumer
{
   // Written by this thread; cleared by the queue's destructor.
   std::atomic<CompletionQueue*> queue{nullptr};
   // Links in queue->m_consumers, guarded by that queue's lock.
   Consumer* next = nullptr;
   Consumer* previous = nullptr;
   // Counted in queue->m_running; changed under the queue's lock, by this
   // thread or by the thread that hands it a packet.
   bool running = false;
   // Stopped running for a sleep in a platform wait (this thread only).
   bool asleep = false;
};

// Futex words to wake, and whether to interrupt the polling consumer, once
// the queue lock is given back.
class CompletionQueue::Wakes
{
public:
   static constexpr std::size_t kCapacity = 32;

   Wakes() = default;
   Wakes(const Wakes&) = delete;
   Wakes& operator=(const Wakes&) = delete;
   ~Wakes() { Flush(); }

   bool Full() const { return m_count == kCapacity; }
   void Add(std::atomic<std::uint32_t>& word) { m_words[m_count++] = &word; }
   void Interrupt(Attachment* poller) { m_interrupt = poller; }

   // Without the queue lock. A waiter may already have seen its word and
   // returned: a wake-up of a word no one sleeps on any more is harmless, and
   // a sleeper that now uses the same stack address re-checks its own word.
   void Flush()
   {
      for (std::size_t i = 0; i < m_count; ++i)
      {
         Futex::Wake(*m_words[i], 1, false);
      }
      m_count = 0;
      if (m_interrupt != nullptr)
      {
         m_interrupt->Interrupt();
         m_interrupt = nullptr;
      }
   }

private:
   std::atomic<std::uint32_t>* m_words[kCapacity] = {};
   std::size_t m_count = 0;
   Attachment* m_interrupt = nullptr;
};

namespace
{

// Packets that a consumer's handler posted to the queue it is handling a packet of, kept for
// that consumer's next Get (see SetKeepConsumerPosts). Handed to the queue's other consumers
// if the thread ends or turns to another queue first.
struct KeptPackets
{
   static constexpr int kCapacity = 2;

   void GiveBack()
   {
      handling = false;
      while (count > 0)
      {
         const CompletionPacket packet = packets[head];
         head = (head + 1) % kCapacity;
         --count;
         queue->Post(packet);
      }
   }

   // The queue whose packet this thread took last.
   CompletionQueue* queue = nullptr;
   // Between a Get that returned a packet of `queue` and the next Get: the handler runs.
   bool handling = false;
   int head = 0;
   int count = 0;
   CompletionPacket packets[kCapacity];
};

// What a consumer inside Poll, or running one of the attachment's work items, has posted so
// far: it keeps its first packet for itself, if the concurrency limit lets it run (a consumer
// running a work item counts as running already).
struct PollPosts
{
   CompletionQueue* queue = nullptr;
   bool counted = false;
   bool kept = false;
   std::size_t posted = 0;
   CompletionPacket packet;
};

// All trivially destructible, so that a thread that only posts or waits registers nothing (and
// allocates nothing) when it first touches them.
thread_local KeptPackets t_kept;
thread_local PollPosts t_poll;

thread_local constinit CompletionQueue::Consumer t_consumer;

void ConsumerThreadEnds()
{
   t_kept.GiveBack();
   CompletionQueue::ConsumerEnds();
}

// Gives a consumer's kept packets back and stops counting it as running when its thread ends;
// first touched by the consumer's first Get, which registers its destructor. A thread started
// through Thread does both earlier, in an exit hook, before its end is signalled: thread-local
// destructors run only after that, when the queue may already be gone.
struct ConsumerExit
{
   ConsumerExit()
   {
      static const bool registered = (AddThreadExitHook(&ConsumerThreadEnds), true);
      (void)registered;
   }
   ~ConsumerExit() { ConsumerThreadEnds(); }
   bool armed = false;
};

thread_local ConsumerExit t_exit;

} // namespace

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

CompletionQueue::~CompletionQueue()
{
   {
      // Threads that took packets from this queue forget it; their next Get, wait or end
      // touches it no more.
      std::lock_guard<std::mutex> lock(m_lock);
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
   if (waiter.previous != nullptr)
   {
      waiter.previous->next = waiter.next;
   }
   else
   {
      m_waiters = waiter.next;
   }
   if (waiter.next != nullptr)
   {
      waiter.next->previous = waiter.previous;
   }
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
      ++m_running;
      waiter->ready.store(Waiter::kHanded, std::memory_order_release);
      wakes.Add(waiter->ready);
   }
   Attachment* poller = m_poller.load(std::memory_order_relaxed);
   if (poller == nullptr || m_running >= m_limit)
   {
      return;
   }
   if (m_count > 0 && m_polling && !m_pollInterrupted)
   {
      m_pollInterrupted = true;
      wakes.Interrupt(poller);
   }
   else if (promotePoller && m_count == 0 && !m_polling && m_waiters != nullptr && !wakes.Full())
   {
      Waiter* waiter = PopWaiterLocked();
      waiter->ready.store(Waiter::kPoll, std::memory_order_release);
      wakes.Add(waiter->ready);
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
   if (m_keepConsumerPosts && t_kept.handling && t_kept.queue == this &&
       t_kept.count < KeptPackets::kCapacity)
   {
      // The handler's own next step: this thread takes it when the handler returns, with no
      // wake-up, and no other thread works on the same connection meanwhile.
      t_kept.packets[(t_kept.head + t_kept.count) % KeptPackets::kCapacity] = packet;
      ++t_kept.count;
      return 0;
   }
   const bool fromPoller = t_poll.queue == this;
   Wakes wakes;
   std::lock_guard<std::mutex> lock(m_lock);
   if (fromPoller)
   {
      ++t_poll.posted;
      if (!t_poll.kept && (t_poll.counted || m_running < m_limit))
      {
         // The consumer's own packet: it runs it as soon as Poll (or the work item) returns,
         // and counts as running from now, so the rest of a batch goes to others.
         t_poll.kept = true;
         t_poll.packet = packet;
         if (!t_poll.counted)
         {
            ++m_running;
         }
         return 0;
      }
   }
   if (m_waiters != nullptr && m_running < m_limit)
   {
      // Waiters may run while the ring still holds packets only until the dispatch that a
      // change of the running count starts has handed them out, so the oldest go first.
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
      ++m_running;
      waiter->ready.store(Waiter::kHanded, std::memory_order_release);
      wakes.Add(waiter->ready);
      handedOver = true;
      return 0;
   }
   try
   {
      Push(packet);
   }
   catch (const std::bad_alloc&)
   {
      return ENOMEM;
   }
   // The consumer inside Poll need not interrupt itself.
   if (!fromPoller || t_poll.counted)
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

void CompletionQueue::Enter(Consumer& consumer)
{
   if (CompletionQueue* previous = consumer.queue.load(std::memory_order_acquire))
   {
      previous->Leave(consumer);
   }
   t_exit.armed = true;
   std::lock_guard<std::mutex> lock(m_lock);
   consumer.previous = nullptr;
   consumer.next = m_consumers;
   if (m_consumers != nullptr)
   {
      m_consumers->previous = &consumer;
   }
   m_consumers = &consumer;
   consumer.running = false;
   consumer.queue.store(this, std::memory_order_release);
}

void CompletionQueue::Leave(Consumer& consumer) noexcept
{
   Wakes wakes;
   std::lock_guard<std::mutex> lock(m_lock);
   if (consumer.queue.load(std::memory_order_relaxed) != this)
   {
      return;
   }
   if (consumer.previous != nullptr)
   {
      consumer.previous->next = consumer.next;
   }
   else
   {
      m_consumers = consumer.next;
   }
   if (consumer.next != nullptr)
   {
      consumer.next->previous = consumer.previous;
   }
   consumer.queue.store(nullptr, std::memory_order_relaxed);
   if (consumer.running)
   {
      consumer.running = false;
      --m_running;
      DispatchLocked(wakes, true);
   }
}

void CompletionQueue::ConsumerEnds() noexcept
{
   Consumer& consumer = t_consumer;
   if (CompletionQueue* queue = consumer.queue.load(std::memory_order_acquire))
   {
      queue->Leave(consumer);
   }
}

void CompletionQueue::ConsumerSleeps() noexcept
{
   Consumer& consumer = t_consumer;
   if (!consumer.running)
   {
      return;
   }
   if (CompletionQueue* queue = consumer.queue.load(std::memory_order_acquire))
   {
      queue->StopRunning(consumer);
   }
}

void CompletionQueue::ConsumerWakes() noexcept
{
   Consumer& consumer = t_consumer;
   if (!consumer.asleep)
   {
      return;
   }
   consumer.asleep = false;
   if (CompletionQueue* queue = consumer.queue.load(std::memory_order_acquire))
   {
      queue->StartRunning(consumer);
   }
}

void CompletionQueue::StopRunning(Consumer& consumer) noexcept
{
   Wakes wakes;
   std::unique_lock<std::mutex> lock(m_lock);
   if (!consumer.running || consumer.queue.load(std::memory_order_relaxed) != this)
   {
      return;
   }
   consumer.running = false;
   consumer.asleep = true;
   --m_running;
   // The sleeper may not be back for long: others run its share, and someone waits for
   // readiness in its place.
   DispatchLocked(wakes, true);
   while (wakes.Full())
   {
      lock.unlock();
      wakes.Flush();
      lock.lock();
      DispatchLocked(wakes, true);
   }
}

void CompletionQueue::StartRunning(Consumer& consumer) noexcept
{
   std::lock_guard<std::mutex> lock(m_lock);
   if (consumer.queue.load(std::memory_order_relaxed) == this)
   {
      // Back from the sleep: it runs again even above the limit, which later Gets bring back.
      consumer.running = true;
      ++m_running;
   }
}

bool CompletionQueue::Take(CompletionPacket& packet, std::int64_t timeoutMs)
{
   const std::int64_t deadline = timeoutMs == 0 ? Futex::Now() : Futex::DeadlineAfter(timeoutMs);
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
      // The attachment's own work (a ready socket's operations), run by this consumer, which
      // counts as running meanwhile and returns the first completion that comes of it.
      t_poll.queue = this;
      t_poll.counted = true;
      t_poll.kept = false;
      t_poll.posted = 0;
      poller->Run(packet);
      t_poll.queue = nullptr;
      if (t_poll.kept)
      {
         packet = t_poll.packet;
         return true;
      }
   }
}

// Takes one packet (or work item) as Get does; `wait` false: only what is there, and one
// look for readiness.
bool CompletionQueue::TakeOne(CompletionPacket& packet, std::int64_t deadline, bool wait)
{
   Consumer& consumer = t_consumer;
   Wakes wakes;
   std::unique_lock<std::mutex> lock(m_lock);
   if (consumer.running)
   {
      consumer.running = false;
      --m_running;
   }
   for (;;)
   {
      if (m_count > 0 && m_running < m_limit)
      {
         PopLocked(packet);
         ++m_running;
         consumer.running = true;
         return true;
      }
      if (m_count == 0 && !m_polling && m_poller.load(std::memory_order_relaxed) != nullptr)
      {
         if (PollOnce(packet, deadline, lock))
         {
            return true;
         }
         if (deadline != Futex::kNoDeadline && Futex::Now() >= deadline)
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
      Waiter waiter;
      waiter.next = m_waiters;
      if (m_waiters != nullptr)
      {
         m_waiters->previous = &waiter;
      }
      m_waiters = &waiter;
      lock.unlock();
      wakes.Flush();
      std::uint32_t ready = Waiter::kWaiting;
      while ((ready = waiter.ready.load(std::memory_order_acquire)) == Waiter::kWaiting)
      {
         if (Futex::WaitUntil(waiter.ready, Waiter::kWaiting, deadline, false) == ETIMEDOUT)
         {
            lock.lock();
            ready = waiter.ready.load(std::memory_order_acquire);
            if (ready != Waiter::kWaiting)
            {
               break; // chosen just as the time ran out
            }
            UnlinkWaiterLocked(waiter);
            // A packet queued meanwhile that this consumer may run is as good as one handed.
            if (m_count > 0 && m_running < m_limit)
            {
               PopLocked(packet);
               ++m_running;
               consumer.running = true;
               return true;
            }
            return false;
         }
      }
      if (ready == Waiter::kHanded)
      {
         // Counted as running by the thread that chose it.
         packet = waiter.packet;
         consumer.running = true;
         return true;
      }
      if (!lock.owns_lock())
      {
         lock.lock();
      }
   }
}

// With the lock held on entry and on return; gives it up around the Poll.
bool CompletionQueue::PollOnce(CompletionPacket& packet, std::int64_t deadline,
                               std::unique_lock<std::mutex>& lock)
{
   Attachment* poller = m_poller.load(std::memory_order_relaxed);
   m_polling = true;
   m_pollInterrupted = false;
   lock.unlock();
   t_poll.queue = this;
   t_poll.counted = false;
   t_poll.kept = false;
   t_poll.posted = 0;
   poller->Poll(*this, deadline);
   t_poll.queue = nullptr;
   Wakes wakes;
   lock.lock();
   m_polling = false;
   bool got = false;
   if (t_poll.kept)
   {
      packet = t_poll.packet;
      got = true;
   }
   else if (m_count > 0 && m_running < m_limit)
   {
      PopLocked(packet);
      ++m_running;
      got = true;
   }
   if (got)
   {
      t_consumer.running = true;
   }
   // A batch of more than one packet means traffic on several sockets: while this consumer
   // runs its own, an idle one waits for the next readiness.
   const bool promote = got && t_poll.posted > 1;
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
   lock.lock();
   return got;
}

std::size_t CompletionQueue::BlockedWaiters()
{
   std::lock_guard<std::mutex> lock(m_lock);
   std::size_t count = m_polling ? 1 : 0;
   for (const Waiter* waiter = m_waiters; waiter != nullptr; waiter = waiter->next)
   {
      ++count;
   }
   return count;
}

std::size_t CompletionQueue::RunningConsumers()
{
   std::lock_guard<std::mutex> lock(m_lock);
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
                        std::lock_guard<std::mutex> lock(m_lock);
                        m_poller.store(m_attachment.get(), std::memory_order_release);
                        // Consumers already asleep in Get know nothing of readiness yet.
                        DispatchLocked(wakes, true);
                     }
                  });
   return *m_attachment;
}

} // namespace Velmora::Platform
