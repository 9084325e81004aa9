/*
 * Shifts the calling thread's nice value through its kernel thread id, returning errors directly
 * and leaving errno as it was.
 */
#include <Platform/Sync/ThreadPriority.h>

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Velmora::Platform
{

namespace
{
constexpr int kHighest = -20;
constexpr int kLowest = 19;
} // namespace

std::uint32_t ChangeCallingThreadNice(int delta) noexcept
{
   const int saved = errno;
   const auto tid = static_cast<id_t>(syscall(SYS_gettid));
   // A nice value of -1 looks the same as getpriority's failure result, so only errno, cleared
   // first, tells them apart.
   errno = 0;
   const int now = getpriority(PRIO_PROCESS, tid);
   std::uint32_t error = static_cast<std::uint32_t>(errno);
   if (error == 0)
   {
      int next = now + delta;
      // At nice 15, a delta of 10 gives 25, which is cut to 19.
      next = next < kHighest ? kHighest : (next > kLowest ? kLowest : next);
      if (setpriority(PRIO_PROCESS, tid, next) != 0)
      {
         error = static_cast<std::uint32_t>(errno);
      }
   }
   errno = saved;
   return error;
}

bool MayRaiseThreadPriority() noexcept
{
   if (ChangeCallingThreadNice(-1) != 0)
   {
      return false;
   }
   ChangeCallingThreadNice(1);
   return true;
}

} // namespace Velmora::Platform
