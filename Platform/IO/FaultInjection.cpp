/*
 * Puts a rule check in front of the receive, send and accept system calls, so that a test can make
 * one fail, move fewer bytes or seem not ready. The arming functions append to one process-wide
 * list. The wrappers in Detail consult that list before each call, then either report an error
 * without making the call or pass it on, perhaps with a smaller length. One mutex guards the list,
 * and an atomic flag lets calls skip it while nothing is armed.
 */
#include <Platform/IO/FaultInjection.h>

#if defined(VELMORA_FAULT_INJECTION)

#include <Platform/IO/SocketCalls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace Velmora::Platform
{

namespace SystemCall
{
long Recv(int fd, void* buffer, std::size_t length, int flags);
long Send(int fd, const void* data, std::size_t length, int flags);
int Accept4(int fd, void* address, std::uint32_t* length, int flags);
} // namespace SystemCall

namespace FaultInjection
{

namespace
{

enum class Kind
{
   Fail,
   Short,
   Hold,
};

struct Rule
{
   Call call;
   Kind kind;
   int fd;
   int error;
   std::uint32_t bytes;
   // For a hold: the calls it has turned away so far.
   std::uint32_t turnedAway = 0;
};

struct Rules
{
   std::mutex lock;
   std::vector<Rule> rules;
   // Signalled whenever a hold turns a call away.
   std::condition_variable holding;
   // Fast path of every wrapped call: nothing armed, no lock taken.
   std::atomic<bool> armed{false};
   std::atomic<std::uint32_t> injected{0};
};

Rules& GetRules()
{
   static Rules rules;
   return rules;
}

struct Verdict
{
   bool fail = false;
   int error = 0;
   // The largest std::size_t, so std::min leaves a length alone unless a Short rule lowers it: a
   // length of 10 stays 10, but becomes 4 under a limit of 4.
   std::size_t limit = static_cast<std::size_t>(-1);
};

// The first match in arming order decides, and later rules for the same call wait. After
// Hold(Receive, 7) and FailNext(Receive, ECONNRESET, 7), receives on 7 get EAGAIN until the
// release; the next one gets ECONNRESET.
Verdict Consult(Call call, int fd)
{
   Verdict verdict;
   Rules& rules = GetRules();
   if (!rules.armed.load(std::memory_order_acquire))
   {
      return verdict;
   }
   std::lock_guard<std::mutex> guard(rules.lock);
   for (auto it = rules.rules.begin(); it != rules.rules.end(); ++it)
   {
      if (it->call != call || (it->fd != kAnyFd && it->fd != fd))
      {
         continue;
      }
      rules.injected.fetch_add(1, std::memory_order_relaxed);
      switch (it->kind)
      {
      case Kind::Hold:
         // Changed under the lock that WaitUntilHolding tests it under, so the wake-up cannot be
         // missed. The hold stays in the list, hence the return before the erase below.
         it->turnedAway += 1;
         rules.holding.notify_all();
         verdict.fail = true;
         verdict.error = EAGAIN;
         return verdict;
      case Kind::Fail:
         verdict.fail = true;
         verdict.error = it->error;
         break;
      case Kind::Short:
         verdict.limit = it->bytes;
         break;
      }
      // Invalidates the iterator, so the loop must not go on after it.
      rules.rules.erase(it);
      rules.armed.store(!rules.rules.empty(), std::memory_order_release);
      return verdict;
   }
   return verdict;
}

void Add(const Rule& rule)
{
   Rules& rules = GetRules();
   std::lock_guard<std::mutex> guard(rules.lock);
   rules.rules.push_back(rule);
   rules.armed.store(true, std::memory_order_release);
}

} // namespace

void FailNext(Call call, int error, int fd)
{
   Add(Rule{call, Kind::Fail, fd, error, 0, 0});
}

void ShortNext(Call call, std::uint32_t bytes, int fd)
{
   Add(Rule{call, Kind::Short, fd, 0, bytes, 0});
}

void Hold(Call call, int fd)
{
   Add(Rule{call, Kind::Hold, fd, 0, 0, 0});
}

// The inner scope gives up the lock before the retry: retried calls come back through Consult,
// which would deadlock on the same mutex.
void ReleaseHeld(Call call, int fd)
{
   {
      Rules& rules = GetRules();
      std::lock_guard<std::mutex> guard(rules.lock);
      std::erase_if(rules.rules, [&](const Rule& rule)
                    { return rule.kind == Kind::Hold && rule.call == call && rule.fd == fd; });
      rules.armed.store(!rules.rules.empty(), std::memory_order_release);
   }
   // The data or room that the hold hid raises no new edge: run the operations now.
   RetryPendingOperations(fd);
}

bool WaitUntilHolding(Call call, int fd, std::chrono::milliseconds timeout)
{
   Rules& rules = GetRules();
   std::unique_lock<std::mutex> guard(rules.lock);
   // The condition is tested before sleeping, so a hold that has already turned a call away
   // returns true at once. The fd must equal the one given to Hold; kAnyFd is no wildcard here.
   return rules.holding.wait_for(guard, timeout,
                                 [&]
                                 {
                                    return std::any_of(rules.rules.begin(), rules.rules.end(),
                                                       [&](const Rule& rule) {
                                                          return rule.kind == Kind::Hold &&
                                                                 rule.call == call &&
                                                                 rule.fd == fd &&
                                                                 rule.turnedAway != 0;
                                                       });
                                 });
}

// A hold counts once per call it turns away: three held receives and one FailNext hit make 4.
std::uint32_t InjectedCount()
{
   return GetRules().injected.load(std::memory_order_relaxed);
}

void Reset()
{
   // Collected under the lock and retried after it, for the same reason as in ReleaseHeld. An fd
   // held in two directions is listed, and retried, twice.
   std::vector<int> held;
   {
      Rules& rules = GetRules();
      std::lock_guard<std::mutex> guard(rules.lock);
      for (const Rule& rule : rules.rules)
      {
         if (rule.kind == Kind::Hold)
         {
            held.push_back(rule.fd);
         }
      }
      rules.rules.clear();
      rules.armed.store(false, std::memory_order_release);
      rules.injected.store(0, std::memory_order_relaxed);
   }
   for (int fd : held)
   {
      RetryPendingOperations(fd);
   }
}

namespace Detail
{

long Recv(int fd, void* buffer, std::size_t length, int flags)
{
   const Verdict verdict = Consult(Call::Receive, fd);
   if (verdict.fail)
   {
      // The system call is not made, so data already received stays in the kernel for a later try.
      errno = verdict.error;
      return -1;
   }
   return SystemCall::Recv(fd, buffer, std::min(length, verdict.limit), flags);
}

long Send(int fd, const void* data, std::size_t length, int flags)
{
   const Verdict verdict = Consult(Call::Send, fd);
   if (verdict.fail)
   {
      errno = verdict.error;
      return -1;
   }
   return SystemCall::Send(fd, data, std::min(length, verdict.limit), flags);
}

int Accept4(int fd, void* address, std::uint32_t* length, int flags)
{
   const Verdict verdict = Consult(Call::Accept, fd);
   if (verdict.fail)
   {
      errno = verdict.error;
      return -1;
   }
   return SystemCall::Accept4(fd, address, length, flags);
}

} // namespace Detail

} // namespace FaultInjection

} // namespace Velmora::Platform

#endif
