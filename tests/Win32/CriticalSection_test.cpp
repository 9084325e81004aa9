/*
 * Checks that the critical section is recursive for its owning thread, excludes other threads, and
 * is released when its scoped owners end. Ownership is probed from a second thread, because a try
 * on the owning thread would succeed anyway.
 */
#include <Win32/CriticalSection.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Velmora::Win32
{
namespace
{

bool TryEnterFromAnotherThread(CCriticalSection& section)
{
   bool entered = false;
   std::thread other(
       [&]
       {
          entered = section.TryEnter();
          if (entered)
          {
             // Must run on the thread that entered.
             section.Leave();
          }
       });
   other.join();
   return entered;
}

TEST(CriticalSectionTest, TheOwnerMayEnterAgainAndOthersCannotEnter)
{
   CCriticalSection section;
   {
      CCriticalSection::Owner outer(section);
      CCriticalSection::Owner inner(section);
      EXPECT_TRUE(section.TryEnter());
      // Balances the successful TryEnter; otherwise the section would stay held after both owners
      // end, and the last check would fail.
      section.Leave();
      EXPECT_FALSE(TryEnterFromAnotherThread(section));
   }
   EXPECT_TRUE(TryEnterFromAnotherThread(section));
}

TEST(CriticalSectionTest, ConditionalOwnerEntersOnlyWhenAsked)
{
   CCriticalSection section;
   {
      CCriticalSection::ConditionalOwner notLocked(section, false);
      EXPECT_TRUE(TryEnterFromAnotherThread(section));
   }
   {
      CCriticalSection::ConditionalOwner locked(section, true);
      EXPECT_FALSE(TryEnterFromAnotherThread(section));
   }
   EXPECT_TRUE(TryEnterFromAnotherThread(section));
}

TEST(CriticalSectionTest, OwnersExcludeEachOther)
{
   CCriticalSection section;
   long counter = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t)
   {
      threads.emplace_back(
          [&]
          {
             for (int i = 0; i < 10000; ++i)
             {
                CCriticalSection::Owner owner(section);
                // A plain long, so unguarded increments could be lost; 4 threads times 10000 gives
                // exactly 40000.
                ++counter;
             }
          });
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   EXPECT_EQ(counter, 40000);
}

} // namespace
} // namespace Velmora::Win32
