#include <Win32/TraceLimit.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmora::Win32::CTraceLimit;

// Every line the trace writes, through its filter (which also keeps the
// console quiet).
std::mutex g_lock;
std::vector<std::wstring> g_lines;

bool Record(std::wstring_view text)
{
   std::lock_guard lock(g_lock);
   g_lines.emplace_back(text);
   return false;
}

class TraceLimitTest : public ::testing::Test
{
protected:
   TraceLimitTest()
   {
      g_lines.clear();
      Velmora::Win32::SetTraceFilter(&Record);
   }
   ~TraceLimitTest() override { Velmora::Win32::SetTraceFilter(nullptr); }

   // Lines equal to `text`, and the sum of the "... and N more like it".
   static std::pair<std::size_t, std::size_t> Told(const std::wstring& text)
   {
      std::lock_guard lock(g_lock);
      std::size_t traced = 0;
      std::size_t held = 0;
      for (const std::wstring& line : g_lines)
      {
         if (line == text)
         {
            ++traced;
         }
         else if (line.starts_with(L"... and ") && line.ends_with(L" more like it"))
         {
            held += std::stoul(line.substr(8));
         }
      }
      return {traced, held};
   }
};

TEST_F(TraceLimitTest, TheFirstFewGoOutAndTheRestAreCounted)
{
   CTraceLimit limit(3);
   for (int i = 0; i < 50; ++i)
   {
      limit.Output(L"again");
   }
   // Within one second (the test takes far less): three, then nothing yet.
   EXPECT_EQ(Told(L"again"), std::make_pair(std::size_t{3}, std::size_t{0}));
   limit.Flush();
   EXPECT_EQ(Told(L"again"), std::make_pair(std::size_t{3}, std::size_t{47}));
   // Nothing is told twice.
   Velmora::Win32::FlushTraceLimits();
   EXPECT_EQ(Told(L"again"), std::make_pair(std::size_t{3}, std::size_t{47}));
}

TEST_F(TraceLimitTest, KindsAreLimitedApartWhateverTheirText)
{
   CTraceLimit first(2);
   CTraceLimit second(2);
   for (int i = 0; i < 10; ++i)
   {
      first.Output(L"first kind from peer " + std::to_wstring(i));
      second.Output(L"second kind");
   }
   EXPECT_EQ(Told(L"first kind from peer 0").first, 1U);
   EXPECT_EQ(Told(L"first kind from peer 1").first, 1U);
   EXPECT_EQ(Told(L"first kind from peer 2").first, 0U);
   EXPECT_EQ(Told(L"second kind").first, 2U);
   Velmora::Win32::FlushTraceLimits();
   EXPECT_EQ(Told(L"second kind").second, 16U);
}

// Many threads through one limiter (run under ThreadSanitizer too): every
// line is traced or counted, exactly once.
TEST_F(TraceLimitTest, ConcurrentLinesAreEachTracedOrCounted)
{
   CTraceLimit limit(5);
   constexpr int kThreads = 8;
   constexpr int kLines = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(
          [&limit]
          {
             for (int i = 0; i < kLines; ++i)
             {
                limit.Output(L"busy");
             }
          });
   }
   for (std::thread& thread : threads)
   {
      thread.join();
   }
   limit.Flush();
   const auto [traced, held] = Told(L"busy");
   EXPECT_EQ(traced + held, static_cast<std::size_t>(kThreads * kLines));
   EXPECT_GE(traced, 5U);
}

} // namespace
