#pragma once

// The parts of the completion queue that its two source files share: a blocked
// consumer, a thread's place in the concurrency limit, the wake-ups collected
// under the lock, and the per-thread state of consumers. Internal to
// Platform/CompletionQueue*.cpp.

#include <Platform/IO/CompletionQueue.h>

#include <Platform/Sync/Futex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Velmora::Platform
{

// A consumer blocked in Get, on its own stack. Post (or a consumer that stops
// running) hands it a packet under the queue lock and marks it; the consumer
// spins on `ready` for a while (see AdaptiveSpin) and then sleeps on it alone,
// so each hand-over wakes at most the one thread it chose, and none if that
// one still spins.
struct CompletionQueue::Waiter
{
   static constexpr std::uint32_t kWaiting = 0;
   static constexpr std::uint32_t kHanded = 1;
   // Woken without a packet, to wait for socket readiness in its place.
   static constexpr std::uint32_t kPoll = 2;
   // Spun without being handed anything and gone to sleep on the word: only now does a
   // hand-over need a wake-up call.
   static constexpr std::uint32_t kSleeping = 3;

   // Under the queue lock: sets the outcome, and adds the word to `wakes` only if the waiter
   // sleeps on it (one that still spins sees the store by itself).
   template <class Wakes> void Hand(std::uint32_t outcome, Wakes& wakes)
   {
      if (ready.exchange(outcome, std::memory_order_acq_rel) == kSleeping)
      {
         wakes.Add(ready);
      }
   }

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
   // Only the first m_count are ever read; left uninitialised, as zeroing them costs more
   // than the rest of a Get that finds its packet waiting.
   std::atomic<std::uint32_t>* m_words[kCapacity];
   std::size_t m_count = 0;
   Attachment* m_interrupt = nullptr;
};

namespace QueueState
{
// The queue's intrusive lists of waiters and of consumers (nodes with `next` and
// `previous`), newest first; the caller holds the queue's lock.
template <class Node> void PushFront(Node*& head, Node& node)
{
   node.previous = nullptr;
   node.next = head;
   if (head != nullptr)
   {
      head->previous = &node;
   }
   head = &node;
}

template <class Node> void Unlink(Node*& head, Node& node)
{
   if (node.previous != nullptr)
   {
      node.previous->next = node.next;
   }
   else
   {
      head = node.next;
   }
   if (node.next != nullptr)
   {
      node.next->previous = node.previous;
   }
}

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

// Work items (ready sockets) that a consumer's Poll found beyond the first, kept for that
// consumer: its next Gets run them, in order, before they take anything else, so that a batch
// of readiness is run without a hand-over to another thread. They go back to the queue, for
// others to run, when the consumer sleeps in a platform wait, turns to another queue or ends.
// Room for the largest batch; a queue keeps its own batch's worth (ReadinessBatch() - 1).
struct KeptWork
{
   static constexpr std::size_t kCapacity = CompletionQueue::kMaxReadinessBatch - 1;

   bool Empty() const { return count == 0; }
   void Push(CompletionQueue* owner, const CompletionPacket& item)
   {
      queue = owner;
      items[(head + count) % kCapacity] = item;
      ++count;
   }
   CompletionPacket Pop()
   {
      const CompletionPacket item = items[head];
      head = (head + 1) % kCapacity;
      --count;
      return item;
   }
   // Posts every item to its queue as a work item that any consumer may take.
   void GiveBack();

   CompletionQueue* queue = nullptr;
   std::size_t head = 0;
   std::size_t count = 0;
   CompletionPacket items[kCapacity];
};

// The calling thread's state. All trivially destructible and constant-initialised, so that a
// thread that only posts or waits registers nothing (and allocates nothing) when it first
// touches them.
extern thread_local constinit KeptPackets t_kept;
extern thread_local constinit PollPosts t_poll;
extern thread_local constinit KeptWork t_work;
extern thread_local constinit CompletionQueue::Consumer t_consumer;

} // namespace QueueState

} // namespace Velmora::Platform
