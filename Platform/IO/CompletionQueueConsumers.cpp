// How a thread counts as a running consumer: joining and leaving a queue, the platform's
// waits stopping and restarting the count, and the end of a thread.

#include <Platform/IO/CompletionQueueState.h>

#include <Platform/Sync/NativeThread.h>

#include <mutex>

namespace Velmora::Platform
{

namespace QueueState
{

thread_local constinit KeptPackets t_kept;
thread_local constinit PollPosts t_poll;
thread_local constinit KeptWork t_work;

void KeptWork::GiveBack()
{
   // Posted as by any other thread: neither kept for this thread's handler nor as its own
   // next item.
   const bool handling = t_kept.handling;
   CompletionQueue* const polling = t_poll.queue;
   t_kept.handling = false;
   t_poll.queue = nullptr;
   while (count > 0)
   {
      queue->Post(Pop());
   }
   t_kept.handling = handling;
   t_poll.queue = polling;
}
thread_local constinit CompletionQueue::Consumer t_consumer;

} // namespace QueueState

using QueueState::t_consumer;
using QueueState::t_kept;
using QueueState::t_work;

namespace
{

void ConsumerThreadEnds()
{
   t_kept.GiveBack();
   t_work.GiveBack();
   CompletionQueue::ConsumerEnds();
}

// Gives a consumer's kept packets back and stops counting it as running when its thread ends;
// first touched by the consumer's first Get, which registers its destructor. A thread started
// through NativeThread does both earlier, in an exit hook, before its end is signalled:
// thread-local destructors run only after that, when the queue may already be gone.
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

void CompletionQueue::Enter(Consumer& consumer)
{
   if (CompletionQueue* previous = consumer.queue.load(std::memory_order_acquire))
   {
      previous->Leave(consumer);
   }
   t_exit.armed = true;
   // The thread's sleeps in the platform's waits take it out of the count from now on.
   static constexpr Futex::WaitObserver kObserver{&ConsumerSleeps, &ConsumerWakes};
   Futex::ObserveWaits(&kObserver);
   std::lock_guard<Lock> lock(m_lock);
   QueueState::PushFront(m_consumers, consumer);
   consumer.running = false;
   consumer.queue.store(this, std::memory_order_release);
}

void CompletionQueue::Leave(Consumer& consumer) noexcept
{
   Wakes wakes;
   std::lock_guard<Lock> lock(m_lock);
   if (consumer.queue.load(std::memory_order_relaxed) != this)
   {
      return;
   }
   QueueState::Unlink(m_consumers, consumer);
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
   // Sockets that became ready do not wait for this sleeper.
   t_work.GiveBack();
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
   std::unique_lock<Lock> lock(m_lock);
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
   std::lock_guard<Lock> lock(m_lock);
   if (consumer.queue.load(std::memory_order_relaxed) == this)
   {
      // Back from the sleep: it runs again even above the limit, which later Gets bring back.
      consumer.running = true;
      ++m_running;
   }
}

} // namespace Velmora::Platform
