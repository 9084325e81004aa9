/*
 * Tests a fixed pool of locks in which many keys share few locks. Addresses and texts are reduced
 * modulo the pool size, while a 32-bit argument is a direct index and must be in range. Tests
 * compare the addresses of the returned locks, using the index form to name the expected one. The
 * instrumented pool also counts lookups per lock and prints the counts when it is destroyed.
 */
#include <Win32/SharedCriticalSection.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace Velmora::Win32;

// Gives a literal the address type, so that the call picks the reducing overload and not the
// bounded index one.
std::uintptr_t Key(std::uintptr_t value)
{
   return value;
}

TEST(SharedCriticalSection, NumericKeysShareALockWhenCongruent)
{
   CSharedCriticalSection pool(47, 37);
   // 52 = 47 + 5, so both keys fall on lock 5.
   EXPECT_EQ(&pool.GetCriticalSection(Key(5)), &pool.GetCriticalSection(Key(52)));
   EXPECT_NE(&pool.GetCriticalSection(Key(5)), &pool.GetCriticalSection(Key(6)));
   EXPECT_EQ(&pool.GetCriticalSection(Key(5)), &pool.GetCriticalSection(std::uint32_t{5}));
   // Addresses are used whole: keys that differ only above bit 31 are not
   // folded together unless they are congruent modulo the pool size.
   const std::uintptr_t high = (std::uintptr_t{1} << 32) + 5;
   // 2^32 mod 47 is 42, so this key falls on (42 + 5) mod 47 = 0. Cut to 32 bits it would be 5 and
   // give the wrong lock.
   EXPECT_EQ(&pool.GetCriticalSection(high),
             &pool.GetCriticalSection(static_cast<std::uint32_t>(high % 47)));
   EXPECT_NE(&pool.GetCriticalSection(high), &pool.GetCriticalSection(Key(5)));
}

TEST(SharedCriticalSection, IndexBoundIsChecked)
{
   CSharedCriticalSection pool(47, 37);
   // 46 is the last valid index of 47 locks. An index is not reduced, so 47 throws instead of
   // wrapping to 0.
   EXPECT_NO_THROW(pool.GetCriticalSection(std::uint32_t{46}));
   try
   {
      pool.GetCriticalSection(std::uint32_t{47});
      ADD_FAILURE() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), L"CSharedCriticalSection::GetCriticalSection()");
      EXPECT_EQ(e.Message(), L"Key too large");
   }
}

TEST(SharedCriticalSection, TextKeysHashWithTheMultiplier)
{
   CSharedCriticalSection pool(47, 37);
   // 65 * 37 + 66 = 2471, and 2471 mod 47 = 27. The empty text hashes to 0.
   EXPECT_EQ(&pool.GetCriticalSection(std::wstring(L"AB")),
             &pool.GetCriticalSection(std::uint32_t{(65 * 37 + 66) % 47}));
   EXPECT_EQ(&pool.GetCriticalSection(std::wstring()), &pool.GetCriticalSection(std::uint32_t{0}));

   // The hash wraps in 32 bits.
   const std::wstring longKey(20, L'z');
   // Unsigned arithmetic drops the overflow, which first happens at the sixth 'z'. The remainder
   // is taken only at the end; a wider hash could pick another lock, because 2^32 is not a
   // multiple of 47.
   std::uint32_t hash = 0;
   for (wchar_t c : longKey)
   {
      hash = hash * 37 + static_cast<std::uint32_t>(c);
   }
   EXPECT_EQ(&pool.GetCriticalSection(longKey), &pool.GetCriticalSection(hash % 47));
}

TEST(SharedCriticalSection, ZeroLocksIsRefused)
{
   try
   {
      CSharedCriticalSection pool(0, 37);
      ADD_FAILURE() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), L"CSharedCriticalSection::CSharedCriticalSection()");
      EXPECT_EQ(e.Message(), L"numLocks can't be 0");
   }
   EXPECT_THROW(CInstrumentedSharedCriticalSection(0, 37), CException);
}

TEST(SharedCriticalSection, SharedLocksAreRecursiveForTheirOwner)
{
   CSharedCriticalSection pool(47, 37);
   CCriticalSection::Owner first(pool.GetCriticalSection(Key(5)));
   // A second object that happens to share the lock must not deadlock.
   CCriticalSection::Owner second(pool.GetCriticalSection(Key(52)));
   // Starts as true, so that only a refused TryEnter() can make the check pass. The attempt needs
   // another thread because the owner would simply enter again.
   std::atomic<bool> entered{true};
   std::thread other([&] { entered = pool.GetCriticalSection(Key(99)).TryEnter(); });
   other.join();
   EXPECT_FALSE(entered); // 99 = 5 mod 47, held by this thread
}

TEST(SharedCriticalSection, LookupsFromManyThreadsSeeOnePool)
{
   CInstrumentedSharedCriticalSection pool(7, 37);
   // Plain counters, each protected only by the pool's lock for the same remainder. If two threads
   // got different locks for one remainder, increments could be lost and the total fall short of
   // 8000.
   std::uint64_t guarded[7] = {};
   constexpr int kThreads = 4;
   constexpr int kRounds = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(
          [&, t]
          {
             for (int i = 0; i < kRounds; ++i)
             {
                // Thread t uses the keys from t * 2000 to t * 2000 + 1999, so no key repeats, yet
                // all threads compete for the same seven locks.
                const std::uintptr_t key = static_cast<std::uintptr_t>(t * kRounds + i);
                CCriticalSection::Owner lock(pool.GetCriticalSection(key));
                ++guarded[key % 7];
             }
          });
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   std::uint64_t total = 0;
   for (std::uint64_t value : guarded)
   {
      total += value;
   }
   EXPECT_EQ(total, std::uint64_t{kThreads * kRounds});
}

std::string ReportOfPoolDestroyed(const std::vector<std::uint32_t>& lookups)
{
   ::testing::internal::CaptureStdout();
   {
      // The inner block ends the pool's life before the captured output is read, since the report
      // is printed on destruction.
      CInstrumentedSharedCriticalSection pool(3, 37);
      ISharedCriticalSection& shared = pool;
      for (std::uint32_t index : lookups)
      {
         shared.GetCriticalSection(index);
      }
   }
   return ::testing::internal::GetCapturedStdout();
}

TEST(InstrumentedSharedCriticalSection, DestructionReportsCountsMinMaxAndAverage)
{
   // The average is a whole number: 3 lookups over 3 locks give 1, and the 4 of the next case also
   // give 1.
   EXPECT_EQ(ReportOfPoolDestroyed({0, 0, 2}), "0\t- 2\n1\t- 0\n2\t- 1\nMin: 0\nMax: 2\nAve: 1\n");
   EXPECT_EQ(ReportOfPoolDestroyed({0, 1, 0, 2}),
             "0\t- 2\n1\t- 1\n2\t- 1\nMin: 1\nMax: 2\nAve: 1\n");
}

TEST(InstrumentedSharedCriticalSection, KeyedLookupsAreCountedThroughTheIndexForm)
{
   CInstrumentedSharedCriticalSection pool(3, 37);
   ISharedCriticalSection& shared = pool;
   shared.GetCriticalSection(Key(4));              // 4 mod 3 = 1
   shared.GetCriticalSection(std::wstring(L"AB")); // (65*37+66) mod 3 = 2471 mod 3 = 2
   // The refused index is not counted, so the report shows two lookups, and 2 / 3 rounds down to
   // an average of 0.
   EXPECT_THROW(shared.GetCriticalSection(std::uint32_t{3}), CException);
   EXPECT_EQ(pool.Report(), "0\t- 0\n1\t- 1\n2\t- 1\nMin: 0\nMax: 1\nAve: 0\n");
}

} // namespace
