// The posting side of the completion queue: the queue's ring and waiters, posts kept for a
// handler or a poller, hand-overs to blocked consumers, the counts, and attaching the
// readiness source. Taking packets is in CompletionQueueTake.cpp.

#include <Platform/IO/CompletionQueue.h>

#include <Platform/IO/CompletionQueueState.h>
#include <Platform/System/SystemInfo.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace Velmora::Platform
{

using QueueState::KeptPackets;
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
