#include <Win32/ScopeGuard.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace
{

using Velmora::Win32::TOnUnwind;
using Velmora::Win32::TScopeGuard;

enum class Exit
{
   Normal,
   Exception
};

struct GuardCase
{
   const char* name;
   bool onUnwindOnly;
   Exit exit;
   bool dismissed;
   bool expectRun;
};

class ScopeGuardCases : public ::testing::TestWithParam<GuardCase>
{
};

// Leaves a scope that holds the guard of the row as the row says; returns
// how often the step ran.
template <typename Guard> int LeaveScope(Exit exit, bool dismissed)
{
   int runs = 0;
   try
   {
      Guard guard([&runs] { ++runs; });
      if (dismissed)
      {
         guard.Dismiss();
      }
      if (exit == Exit::Exception)
      {
         throw std::runtime_error("step failed");
      }
   }
   catch (const std::runtime_error&)
   {
   }
   return runs;
}

TEST_P(ScopeGuardCases, RunsTheStepOnlyWhereItShould)
{
   const GuardCase& row = GetParam();
   const int runs = row.onUnwindOnly
                        ? LeaveScope<TOnUnwind<std::function<void()>>>(row.exit, row.dismissed)
                        : LeaveScope<TScopeGuard<std::function<void()>>>(row.exit, row.dismissed);
   EXPECT_EQ(runs, row.expectRun ? 1 : 0) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScopeGuardCases,
    ::testing::Values(GuardCase{"always_normal", false, Exit::Normal, false, true},
                      GuardCase{"always_exception", false, Exit::Exception, false, true},
                      GuardCase{"always_dismissed", false, Exit::Exception, true, false},
                      GuardCase{"unwind_normal", true, Exit::Normal, false, false},
                      GuardCase{"unwind_exception", true, Exit::Exception, false, true},
                      GuardCase{"unwind_dismissed", true, Exit::Exception, true, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Steps run in the reverse order of the guards, as the destructors of the
// scope do, so a later step can rely on an earlier guard's state.
TEST(ScopeGuard, StepsRunInReverseOrder)
{
   std::string order;
   {
      const TScopeGuard first([&] { order += '1'; });
      const TScopeGuard second([&] { order += '2'; });
   }
   EXPECT_EQ(order, "21");
}

// A guard made inside a catch handler does not count the handled exception:
// the handler's normal end leaves its step alone, a rethrow runs it.
TEST(ScopeGuard, OnUnwindInsideACatchHandlerCountsOnlyARethrow)
{
   int runs = 0;
   try
   {
      throw std::logic_error("handled");
   }
   catch (const std::logic_error&)
   {
      const TOnUnwind undo([&] { ++runs; });
   }
   EXPECT_EQ(runs, 0);

   try
   {
      try
      {
         throw std::logic_error("passed on");
      }
      catch (const std::logic_error&)
      {
         const TOnUnwind undo([&] { ++runs; });
         throw;
      }
   }
   catch (const std::logic_error&)
   {
   }
   EXPECT_EQ(runs, 1);
}

// Runs a scope that ends normally, with an unwind-only guard in it, from a
// destructor that an exception's unwinding calls.
struct CleanupDuringUnwind
{
   int& runs;
   ~CleanupDuringUnwind()
   {
      const TOnUnwind undo([this] { ++runs; });
   }
};

TEST(ScopeGuard, OnUnwindMadeWhileAnotherExceptionUnwindsStaysQuietOnANormalExit)
{
   int runs = 0;
   try
   {
      const CleanupDuringUnwind cleanup{runs};
      throw std::runtime_error("unwinding");
   }
   catch (const std::runtime_error&)
   {
   }
   EXPECT_EQ(runs, 0);
}

} // namespace
