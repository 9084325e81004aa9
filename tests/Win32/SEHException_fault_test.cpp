#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace Velmora::Win32
{
namespace
{

// Volatile, so that the optimiser can neither fold the division nor turn it
// into a trap of its own.
volatile int g_zero = 0;
volatile int* volatile g_null = nullptr;
volatile int g_sink = 0;

// The result goes to a volatile, so the division is never dropped; the
// undefined-behaviour checker must let the hardware see the fault.
__attribute__((no_sanitize("undefined"))) int Divide(int value)
{
   g_sink = value / g_zero;
   return g_sink;
}

__attribute__((no_sanitize("undefined"))) int ReadNull()
{
   g_sink = *g_null;
   return g_sink;
}

bool IsFaultAddress(const std::wstring& where)
{
   if (where.size() < 10 || where.compare(0, 2, L"0x") != 0)
   {
      return false;
   }
   for (std::size_t i = 2; i < where.size(); ++i)
   {
      const wchar_t c = where[i];
      if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
      {
         return false;
      }
   }
   return where != L"0x00000000";
}

TEST(SEHTranslatorTest, DivisionByZeroIsCaughtAsCSEHException)
{
   CSEHException::Translator translator;
   for (int round = 0; round < 3; ++round) // again and again on one thread
   {
      try
      {
         const int result = Divide(10);
         FAIL() << result;
      }
      catch (const CException&)
      {
         FAIL() << "caught as CException";
      }
      catch (const CSEHException& e)
      {
         EXPECT_EQ(e.Message(), L"INT_DIVIDE_BY_ZERO");
         EXPECT_EQ(e.GetCode(), 0xC0000094u);
         EXPECT_TRUE(IsFaultAddress(e.Where())) << e.Where();
      }
   }
}

TEST(SEHTranslatorTest, AnAccessViolationIsCaught)
{
   CSEHException::Translator translator;
   try
   {
      const int value = ReadNull();
      FAIL() << value;
   }
   catch (const CSEHException& e)
   {
      EXPECT_EQ(e.Message(), L"ACCESS_VIOLATION");
      EXPECT_TRUE(IsFaultAddress(e.Where())) << e.Where();
   }
}

TEST(SEHTranslatorTest, NestedTranslatorsRestoreTheOuterOne)
{
   CSEHException::Translator outer;
   {
      CSEHException::Translator inner;
   }
   EXPECT_THROW(Divide(1), CSEHException);
}

TEST(SEHTranslatorTest, AnotherThreadKeepsWorkingWhileOneFaults)
{
   std::atomic<bool> caught{false};
   std::atomic<long> sum{0};
   std::thread faulting(
       [&]
       {
          CSEHException::Translator translator;
          for (int i = 0; i < 100; ++i)
          {
             try
             {
                Divide(i);
             }
             catch (const CSEHException&)
             {
                caught = true;
             }
          }
       });
   std::thread quiet(
       [&]
       {
          for (int i = 0; i < 100000; ++i)
          {
             sum += i % 7;
          }
       });
   faulting.join();
   quiet.join();
   EXPECT_TRUE(caught.load());
   EXPECT_GT(sum.load(), 0);
}

// A thread without a translator crashes as it would without any (its
// translator-holding neighbour does not change that).
TEST(SEHTranslatorDeathTest, AThreadWithoutATranslatorStillCrashes)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
       {
          CSEHException::Translator mainThreadTranslator;
          std::thread plain([] { Divide(1); });
          plain.join();
       },
       "");
}

} // namespace
} // namespace Velmora::Win32
