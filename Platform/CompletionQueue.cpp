#include <Platform/CompletionQueue.h>

#include <Platform/Futex.h>
#include <Platform/Thread.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace Velmora::Platform
{

// A consumer blocked in Get, on its own stack. Post hands it a packet under
// the queue lock and marks it ready; the consumer sleeps on `ready` alone, so
// each post wakes exactly the one thread it chose.
struct CompletionQueue::Waiter
{
   Waiter* next = nullptr;
   Waiter* previous = nullptr;
   std::atomic<std::uint32_t> ready{0};
   CompletionPacket packet;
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

// Trivially destructible, so that a thread that only posts (a poller) registers nothing (and
// allocates nothing) at its first post.
thread_local KeptPackets t_kept;

void GiveBackKeptPackets()
{
   t_kept.GiveBack();
}

// Gives a consumer's kept packets back when its thread ends; first touched by the consumer's
// first Get of a keeping queue, which registers its destructor. A thread started through
// Thread gives them back earlier, in an exit hook, before its end is signalled: thread-local
// destructors run only after that, when the queue may already be gone.
struct KeptGiveBack
{
   KeptGiveBack()
   {
      static const bool registered = (AddThreadExitHook(&GiveBackKeptPackets), true);
      (void)registered;
   }
   ~KeptGiveBack() { t_kept.GiveBack(); }
   bool armed = false;
};

thread_local KeptGiveBack t_giveBack;

} // namespace

// The ring starts at its first size, so that the first packet ever queued (which, with
// packets handed straight to waiters or kept for their consumers, may come long after start)
// does not allocate in the middle of a steady state.
CompletionQueue::CompletionQueue() : m_ring(kInitialRing) {}

void CompletionQueue::SetKeepConsumerPosts(bool keep)
{
   m_keepConsumerPosts = keep;
}

CompletionQueue::~CompletionQueue()
{
   // The attachment (the socket layer's reactor) may still post while it
   // stops, so it goes while the queue is whole.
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
   m_queued.store(m_count, std::memory_order_relaxed);
   return true;
}

bool CompletionQueue::Spin(CompletionPacket& packet)
{
   // About ten microseconds: less than a sleep and wake-up costs.
   constexpr int kSpins = 400;
   m_spinners.fetch_add(1, std::memory_order_relaxed);
   for (int i = 0; i < kSpins; ++i)
   {
      if (m_queued.load(std::memory_order_relaxed) != 0)
      {
         std::lock_guard<std::mutex> lock(m_lock);
         if (PopLocked(packet))
         {
            m_spinners.fetch_sub(1, std::memory_order_relaxed);
            return true;
         }
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
   }
   return false; // still counted as a spinner: Get leaves that under the lock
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
   Waiter* waiter = nullptr;
   {
      std::lock_guard<std::mutex> lock(m_lock);
      // Waiters exist only while the ring holds no more packets than the
      // spinners will take, so handing over directly keeps the order a
      // completion port has. Packets beyond what the spinners take go to
      // a sleeper.
      if (m_waiters != nullptr && m_count >= m_spinners.load(std::memory_order_relaxed))
      {
         waiter = m_waiters;
         m_waiters = waiter->next;
         if (m_waiters != nullptr)
         {
            m_waiters->previous = nullptr;
         }
         if (PopLocked(waiter->packet))
         {
            // Older packets first; the ring has room again, so this
            // allocates nothing.
            Push(packet);
            m_queued.store(m_count, std::memory_order_relaxed);
         }
         else
         {
            waiter->packet = packet;
         }
         waiter->ready.store(1, std::memory_order_release);
      }
      else
      {
         try
         {
            Push(packet);
            m_queued.store(m_count, std::memory_order_relaxed);
         }
         catch (const std::bad_alloc&)
         {
            return ENOMEM;
         }
      }
   }
   if (waiter != nullptr)
   {
      handedOver = true;
      // The waiter may already have seen `ready` and returned; a wake-up of
      // a word no one sleeps on any more is harmless, and a sleeper that now
      // uses the same stack address re-checks its own word.
      Futex::Wake(waiter->ready, 1, false);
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
         packet = t_kept.packets[t_kept.head];
         t_kept.head = (t_kept.head + 1) % KeptPackets::kCapacity;
         --t_kept.count;
         t_kept.handling = true;
         return true;
      }
      t_kept.GiveBack();
   }
   if (m_keepConsumerPosts)
   {
      t_giveBack.armed = true;
   }
   if (!Take(packet, timeoutMs))
   {
      return false;
   }
   t_kept.queue = this;
   t_kept.handling = true;
   return true;
}

bool CompletionQueue::Take(CompletionPacket& packet, std::int64_t timeoutMs)
{
   Waiter waiter;
   {
      std::lock_guard<std::mutex> lock(m_lock);
      if (PopLocked(packet))
      {
         return true;
      }
      if (timeoutMs == 0)
      {
         return false;
      }
   }
   const std::int64_t deadline = Futex::DeadlineAfter(timeoutMs);
   if (Spin(packet))
   {
      return true;
   }
   {
      std::lock_guard<std::mutex> lock(m_lock);
      m_spinners.fetch_sub(1, std::memory_order_relaxed);
      if (PopLocked(packet))
      {
         return true;
      }
      waiter.next = m_waiters;
      if (m_waiters != nullptr)
      {
         m_waiters->previous = &waiter;
      }
      m_waiters = &waiter;
   }

   while (waiter.ready.load(std::memory_order_acquire) == 0)
   {
      if (Futex::WaitUntil(waiter.ready, 0, deadline, false) == ETIMEDOUT)
      {
         std::lock_guard<std::mutex> lock(m_lock);
         if (waiter.ready.load(std::memory_order_acquire) != 0)
         {
            break; // handed a packet just as the time ran out
         }
         // A packet queued for spinners is as good as one handed over.
         const bool queued = PopLocked(packet);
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
         return queued;
      }
   }
   packet = waiter.packet;
   return true;
}

std::size_t CompletionQueue::BlockedWaiters()
{
   std::lock_guard<std::mutex> lock(m_lock);
   std::size_t count = 0;
   for (const Waiter* waiter = m_waiters; waiter != nullptr; waiter = waiter->next)
   {
      ++count;
   }
   return count;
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
                  });
   return *m_attachment;
}

} // namespace Velmora::Platform
