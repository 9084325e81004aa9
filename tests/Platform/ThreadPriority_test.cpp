#include <Platform/Sync/ThreadPriority.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

int OwnNice()
{
   return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// Lowering needs no privilege, belongs to the calling thread alone, and stops at the lowest
// priority; a raise either works or says that it is not allowed.
TEST(ThreadPriorityTest, ALowerPriorityIsTheCallingThreadsAloneAndARaiseSaysWhetherItWorked)
{
   const int mainNice = OwnNice();
   int lowered = 0;
   int clamped = 0;
   std::uint32_t raise = 0;
   int afterRaise = 0;
   std::thread thread(
       [&]
       {
          const int start = OwnNice();
          EXPECT_EQ(ChangeCallingThreadNice(3), 0u);
          lowered = OwnNice() - start;
          EXPECT_EQ(ChangeCallingThreadNice(100), 0u);
          clamped = OwnNice();
          raise = ChangeCallingThreadNice(-1);
          afterRaise = OwnNice();
       });
   thread.join();
   EXPECT_EQ(lowered, 3);
   EXPECT_EQ(clamped, 19);
   if (raise == 0)
   {
      EXPECT_EQ(afterRaise, 18);
   }
   else
   {
      EXPECT_TRUE(raise == EPERM || raise == EACCES) << raise;
      EXPECT_EQ(afterRaise, 19);
   }
   EXPECT_EQ(OwnNice(), mainNice);
   // The probe leaves the caller as it was, whatever it finds.
   MayRaiseThreadPriority();
   EXPECT_EQ(OwnNice(), mainNice);
}

} // namespace
} // namespace Velmora::Platform
