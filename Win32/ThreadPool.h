#pragma once

// A self-sizing pool of business worker threads fed through its own completion
// ports. Callers queue work items on the request port; the pool's own thread
// hands them, one at a time, to a worker through the dispatch port and waits
// until some worker has taken the item (an item that goes straight to a worker
// blocked on the port is taken at once). A hand-over that takes too long while
// every worker is busy adds a worker; periodic maintenance retires surplus idle
// ones. Items that will never be processed go to OnItemDiscarded.
//
// Derive from CThreadPool and supply CreateWorkerThread; derive the workers
// from CThreadPool::WorkerThread and supply Process.

#include <Platform/Sync/AdaptiveSpin.h>
#include <Platform/Sync/NativeThread.h>

#include <Win32/CriticalSection.h>
#include <Win32/Event.h>
#include <Win32/IOCompletionPort.h>
#include <Win32/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Velmora::Win32
{

class CThreadPool : public CThread
{
public:
   class WorkerThread;

   // Any thread: builds the events, the lock and both ports and signals the
   // pool-empty event. Starts no thread: Start() runs the pool thread, which
   // starts initialThreads workers. Times are in milliseconds.
   CThreadPool(std::uint32_t initialThreads, std::uint32_t minThreads, std::uint32_t maxThreads,
               std::uint32_t maxDormantThreads, std::uint32_t poolMaintenancePeriod,
               std::uint32_t dispatchTimeout, std::uint32_t maxThreadsDispatchTimeout);

   // The owner, once no other thread calls the pool: ShutdownBeforeDestruction
   // (again, for a derived pool that called it), and makes sure no thread of
   // the pool touches it afterwards.
   ~CThreadPool() override;

   // Any thread, before or after Start(): queues one work item; the three
   // values reach Process unchanged. Throws CException for completionKey 0,
   // which is the workers' exit signal. Once the pool thread has ended (or the
   // pool is being destroyed), the item goes to OnItemDiscarded on this thread
   // before Dispatch returns.
   void Dispatch(std::uintptr_t completionKey, std::uint32_t numBytes = 0,
                 void* overlapped = nullptr);

   // Any thread: asks the pool thread to stop taking items and to end the
   // workers (sets the shutdown event and wakes the pool thread's wait for
   // requests, so that it does not first wait out its maintenance period).
   void InitiateShutdown();

   // The owner: InitiateShutdown, then waits up to `milliseconds` for the pool
   // thread to end; if it has not and `terminate` is set, traces "Terminating
   // worker threads" and calls TerminateWorkerThreads; then waits without
   // limit for the pool thread. The pool thread ends once every worker thread
   // that left the pool has ended too, its thread-exit hooks (the libraries'
   // per-thread clean-up) done; given-up threads are not waited for.
   void WaitForShutdownToComplete(std::uint32_t milliseconds = kInfinite, bool terminate = false);

   // Any thread: worker threads given up by TerminateWorkerThreads (of any
   // pool of this process) that are still running; they touch no pool, and
   // each ends quietly if its current call ever returns.
   static std::uint32_t AbandonedThreadCount();

protected:
   // The owner, from the destructor of a derived pool whose workers or hooks
   // use its own members, before they go (the base destructor calls it again,
   // which then does nothing new): if workers are still there, traces
   // "~CThreadPool() - Shutting down worker threads" and shuts the pool down
   // without limit; ends a pool thread that runs without workers; gives up
   // workers that are left after that (tracing "~CThreadPool() - Unexpected -
   // thread pool still contains threads"); waits until no worker touches the
   // pool; and hands every item still queued to OnItemDiscarded. Never throws.
   void ShutdownBeforeDestruction() noexcept;

   // Meant for shutdown, on the thread that ends the pool. Under the pool's
   // lock, for each worker still in the list (newest first): traces
   // "Terminating thread", gives the thread up (Terminate) and performs its
   // thread-stopped steps, OnThreadStopped included, on this thread. Linux
   // cannot stop a thread: the abandoned thread runs on until its current call
   // (Process, Initialise, Shutdown or the wait for a packet) returns, then
   // ends without touching the pool again; its worker object is kept for the
   // life of the process. A thread abandoned while waiting for a packet may
   // still take one packet, which it drops.
   void TerminateWorkerThreads();

   // The pool thread's maintenance (callable from any thread): when more than
   // minThreads workers exist and more than maxDormantThreads of them are
   // idle, posts ((idle - maxDormantThreads) / 2) + 1 exit packets.
   void HandleDormantThreads();

private:
   // The pool thread: starts the first workers, then hands items over and
   // runs maintenance until shutdown; finally posts one exit packet per
   // worker, waits until the pool is empty and discards what is still queued.
   int Run() override;

   // Notifications, on the worker's own thread, no lock held (OnThreadStopped
   // for a terminated worker: on the terminating thread, the pool's lock
   // held). They do nothing here.

   // A worker has begun (threadCount already incremented).
   virtual void OnThreadStarted() {}
   // A worker's Initialise returned true.
   virtual void OnThreadInitialised() {}
   // A worker is about to call Process (processingCount incremented).
   virtual void OnProcessingStarted() {}
   // A worker has dequeued a work item (before processingCount changes).
   virtual void OnReceivedMessage() {}
   // A worker has returned from Process (processingCount decremented).
   virtual void OnProcessingStopped() {}
   // A worker has finished and been removed (threadCount decremented).
   virtual void OnThreadStopped() {}

#if VELMORA_STAGE_TIMES
   // The pool thread, as it takes an item from the request port (a build that times the
   // stages of its items, server/StageTimes.h): the values Dispatch was given.
   virtual void OnItemTaken(std::uintptr_t /*completionKey*/, std::uint32_t /*numBytes*/,
                            void* /*overlapped*/) noexcept
   {
   }
#endif
   // An item that will never be processed, with the values Dispatch was
   // given: gives back whatever the item holds. Called, no lock held, on the
   // pool thread as it ends (items still queued for it or for the workers,
   // and one it took just as shutdown began), on a thread whose Dispatch came
   // after that, and in ShutdownBeforeDestruction. Drops the item here. An
   // exception is traced as one from Run, and the next item goes on.
   virtual void OnItemDiscarded(std::uintptr_t /*completionKey*/, std::uint32_t /*numBytes*/,
                                void* /*overlapped*/)
   {
   }

   // The pool thread: a new, not yet started worker built on the three
   // arguments; the pool owns it from here on.
   virtual std::unique_ptr<WorkerThread> CreateWorkerThread(CIOCompletionPort& dispatchPort,
                                                            CEvent& dispatchCompleteEvent,
                                                            CThreadPool& pool) = 0;

   // The pool thread: creates a worker, links it at the head of the list and
   // starts it.
   void StartWorkerThread();

   // The pool thread, first: raises its own priority by kPoolThreadLead steps of nice, or, where
   // that is not allowed, traces it once per process (see ThreadPool.cpp). 15 steps, not 5:
   // kelvane's echoes at 64 connections went up by 5-10 % (106-112k against 100k msg/s).
   void KeepPoolThreadAhead();
   static constexpr int kPoolThreadLead = 15;

   // The pool thread: hands one item to a worker (see the header comment).
   void HandleDispatch(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped);

   // Any thread: posts one packet to the workers; true if it counts as taken
   // already (a worker blocked on the port was handed it, or some worker's
   // dequeue since the post has completed the hand-over).
   bool PostToWorkers(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped);

   // A worker, after each dequeue: true if the dequeue settles a packet that
   // PostToWorkers counted as taken, so that it must not complete another
   // hand-over; false if it completes the current one (the caller sets the
   // dispatch-complete event).
   bool SettleHandOver();

   // Any thread, once the pool thread takes no more items: from now on every
   // item is discarded; discards those queued on both ports (exit packets are
   // dropped).
   void DiscardQueuedItems();

   // Any thread: discards every item queued on `port` at this moment and any
   // that the discarding queues there meanwhile.
   void DiscardPort(CIOCompletionPort& port);

   // Any thread: OnItemDiscarded, its failure traced.
   void DiscardItem(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped);

   // The thread-stopped steps for `worker`: on its own thread (which deletes
   // it), or, abandoned, on the terminating thread with the lock held (which
   // keeps it for the life of the process).
   void RemoveWorker(WorkerThread* worker, bool abandoned);

   // With the lock held: unlinks a worker from the list.
   void UnlinkWorker(WorkerThread* worker);

   // Destruction: gives up every worker that is still there.
   void AbandonWorkerThreads();

   // With the lock held: giveUp(worker) for every worker that Abandon() lets
   // go, its successor fetched first (a stopping worker cannot unlink itself
   // meanwhile).
   template <class GiveUp> void ForEachAbandonedWorker(GiveUp giveUp);

   bool HasWorkers();

   // The pool thread once the pool is empty, and the destruction: waits until
   // every worker thread that has left the pool has ended.
   void WaitForLeavingThreads();

   CManualResetEvent m_shutdownEvent;
   CManualResetEvent m_dispatchCompleteEvent;
   CManualResetEvent m_poolEmptyEvent;
   CCriticalSection m_criticalSection;
   // Held by pointer so that, when a worker thread has been abandoned while
   // it may still wait on it, the port can outlive the pool.
   std::unique_ptr<CIOCompletionPort> m_dispatchPort;
   CIOCompletionPort m_requestPort;
   std::atomic<std::int32_t> m_threadCount{0};
   std::atomic<std::int32_t> m_processingCount{0};
   const std::uint32_t m_initialThreads;
   const std::uint32_t m_minThreads;
   const std::uint32_t m_maxThreads;
   const std::uint32_t m_maxDormantThreads;
   // Newest first; guarded by m_criticalSection.
   WorkerThread* m_pWorkers = nullptr;
   const std::uint32_t m_poolMaintenancePeriod;
   const std::uint32_t m_dispatchTimeout;
   const std::uint32_t m_maxThreadsDispatchTimeout;
   // Workers unlinked but still running their last steps on the pool (guarded
   // by m_criticalSection); the pool counts as empty only once this is 0.
   std::uint32_t m_departingThreads = 0;
   // The threads of workers that have removed themselves (guarded by
   // m_criticalSection): after the last one has left, they still run their
   // thread-exit hooks, which must be done before the owner goes on to end
   // the process (and the libraries with it). Those that have ended are
   // dropped as others leave.
   std::vector<Platform::NativeThread> m_leavingThreads;
   // Workers given up so far (guarded by m_criticalSection).
   std::uint32_t m_abandonedThreads = 0;
   // Dequeues still to come of packets that PostToWorkers counted as taken
   // (each handed straight to a blocked worker); such a dequeue settles one of
   // these instead of setting the dispatch-complete event, which would
   // otherwise complete a later hand-over that no worker has taken.
   std::atomic<std::int64_t> m_handOverCredit{0};
   // Set once the pool thread takes no more items: Dispatch discards.
   std::atomic<bool> m_discarding{false};
   // The pool thread's spin on "taken" before it sleeps: as long as workers have been taking
   // items lately (see AdaptiveSpin), so that a hand-over to a worker that is about to take it
   // costs no sleep and no wake-up on either side.
   Platform::AdaptiveSpin m_takenSpin;
};

class CThreadPool::WorkerThread : public CThread
{
public:
   // The pool thread: stores the three references; the pool starts the thread.
   WorkerThread(CIOCompletionPort& dispatchPort, CEvent& dispatchCompleteEvent, CThreadPool& pool);

   // The worker's own thread, as its last act on the pool (or never, for an
   // abandoned worker).
   ~WorkerThread() override;

protected:
   // The worker's thread: takes packets from the dispatch port until an exit
   // packet, calling Process for each work item, then removes the worker from
   // the pool and deletes it. A derived worker that wraps it must call it and
   // touch nothing of itself once it has returned.
   int Run() override;

private:
   friend class CThreadPool;

   // The worker's thread, before the first packet; true to go on.
   virtual bool Initialise() { return true; }

   // The worker's thread, no lock held: does one work item.
   virtual void Process(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped) = 0;

   // The worker's thread, after the loop ended by an exit packet.
   virtual void Shutdown() {}

   // The loop of Run; false once the worker has been abandoned.
   bool ProcessPackets();

   // Outside the pool: dequeues the next packet (form 1 semantics).
   void TakePacket(std::uintptr_t& completionKey, std::uint32_t& numBytes, void*& overlapped);

   // One work item; false once the worker has been abandoned.
   bool HandleItem(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped);

   // Runs `call` outside the pool (where the worker may be abandoned) and
   // comes back in; false if the worker was abandoned meanwhile (any
   // exception of the call is then dropped), otherwise rethrows it.
   template <typename Call> bool CallOutsidePool(Call&& call);

   // The worker's states. Only a worker outside the pool can be abandoned; a
   // terminating thread waits for a busy one to leave, and leaves a stopping
   // one (which is about to remove itself) alone.
   enum State : std::uint32_t
   {
      kInPool = 0,
      kOutsidePool = 1,
      kStopping = 2,
      kAbandoned = 3
   };

   // The worker's thread: leaving the pool / trying to come back in.
   void LeavePool();
   bool ReturnToPool();

   // The terminating thread, lock held: true if the worker was outside the
   // pool and is now abandoned; false if it is removing itself.
   bool Abandon();

   CEvent& m_dispatchCompleteEvent;
   CIOCompletionPort& m_dispatchPort;
   CThreadPool& m_pool;
   // Links of the pool's list, guarded by the pool's lock.
   WorkerThread* m_pNext = nullptr;
   WorkerThread* m_pPrevious = nullptr;
   std::atomic<std::uint32_t> m_state{kInPool};
};

} // namespace Velmora::Win32
