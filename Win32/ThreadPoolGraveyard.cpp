/*
 * Parks worker objects and dispatch ports in one process-wide store that has no way to take them
 * out again, and counts the given-up threads still running. The two lists share a mutex. The count
 * is a separate atomic, so a thread on its way out never waits for that lock.
 */
#include <Win32/ThreadPoolGraveyard.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace Velmora::Win32
{

namespace
{

struct Graveyard
{
   std::mutex lock;
   std::vector<CThreadPool::WorkerThread*> workers;
   std::vector<std::unique_ptr<CIOCompletionPort>> ports;
   std::atomic<std::uint32_t> running{0};
};

// Never destroyed (and reachable, so leak checkers do not count it).
Graveyard& TheGraveyard()
{
   static Graveyard* const graveyard = new Graveyard;
   return *graveyard;
}

} // namespace

void CThreadPoolGraveyard::Keep(CThreadPool::WorkerThread* worker)
{
   Graveyard& graveyard = TheGraveyard();
   std::lock_guard<std::mutex> lock(graveyard.lock);
   graveyard.workers.push_back(worker);
}

void CThreadPoolGraveyard::Keep(std::unique_ptr<CIOCompletionPort> port)
{
   Graveyard& graveyard = TheGraveyard();
   std::lock_guard<std::mutex> lock(graveyard.lock);
   graveyard.ports.push_back(std::move(port));
}

void CThreadPoolGraveyard::ThreadGivenUp()
{
   TheGraveyard().running.fetch_add(1, std::memory_order_acq_rel);
}

void CThreadPoolGraveyard::GiveUpCancelled()
{
   // Takes back the add of an attempt that lost its exchange in Abandon, so a reader may briefly
   // see one too many: 0, 1, then 0 again.
   TheGraveyard().running.fetch_sub(1, std::memory_order_acq_rel);
}

void CThreadPoolGraveyard::ThreadEnding()
{
   TheGraveyard().running.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint32_t CThreadPoolGraveyard::RunningThreads()
{
   return TheGraveyard().running.load(std::memory_order_acquire);
}

} // namespace Velmora::Win32
