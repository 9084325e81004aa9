#pragma once

// Where given-up worker threads go. Linux cannot stop a thread, so a worker
// thread that the pool has given up (CThreadPool::TerminateWorkerThreads) may
// still be running: on its worker object, and perhaps waiting on its pool's
// dispatch port. Both are kept here for the life of the process; the graveyard
// itself is never destroyed, so no exit-time destructor pulls memory from
// under such a thread.

#include <Win32/ThreadPool.h>

#include <cstdint>
#include <memory>

namespace Velmora::Win32
{

class CThreadPoolGraveyard
{
public:
   // Any thread: keeps a given-up worker object for the life of the process.
   static void Keep(CThreadPool::WorkerThread* worker);

   // Any thread: keeps a dispatch port that given-up threads may still wait on.
   static void Keep(std::unique_ptr<CIOCompletionPort> port);

   // Any thread: counts a thread about to be given up (before it can notice),
   // takes the count back if giving it up failed, and counts one that noticed
   // and is ending.
   static void ThreadGivenUp();
   static void GiveUpCancelled();
   static void ThreadEnding();

   // Any thread: given-up threads that have not yet noticed.
   static std::uint32_t RunningThreads();
};

} // namespace Velmora::Win32
