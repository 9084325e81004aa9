#include <Socket/IOPool.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using Velmora::Socket::CIOPool;
using Velmora::Socket::IIOCompletionHandler;
using Velmora::Win32::ToNarrowString;

class ReportingPool : public CIOPool
{
public:
   using CIOPool::CIOPool;
   ~ReportingPool() override { Stop(); }

   std::vector<std::string> Reports()
   {
      std::lock_guard lock(m_mutex);
      return m_reports;
   }

private:
   void OnError(const std::wstring& message) override
   {
      std::lock_guard lock(m_mutex);
      m_reports.push_back(ToNarrowString(message));
   }

   std::mutex m_mutex;
   std::vector<std::string> m_reports;
};

class FaultingHandler : public IIOCompletionHandler
{
public:
   explicit FaultingHandler(std::function<void()> fault) : m_fault(std::move(fault)) {}

   void HandleError(std::uint32_t) override {}
   void HandleOperation(void*, std::uint32_t, std::uint32_t) override { m_fault(); }

private:
   std::function<void()> m_fault;
};

// Hidden from the optimiser, so the faulting instructions stay real ones,
// and out of the undefined-behaviour checker's reach, so that the hardware
// fault itself happens.
volatile int g_zero = 0;
int* volatile g_null = nullptr;

__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero()
{
   g_zero = 10 / g_zero;
}

__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull()
{
   *g_null = 1;
}

struct FaultCase
{
   const char* name;
   std::function<void()> fault;
   const char* pattern;
};

class HandlerFaultTest : public ::testing::TestWithParam<FaultCase>
{
};

// A hardware fault in a handler is turned into an exception on the worker,
// reported once, and ends that worker only; the pool still stops in order.
TEST_P(HandlerFaultTest, IsReportedAsSEHExceptionAndEndsTheWorker)
{
   const auto log = std::filesystem::temp_directory_path() / "velmora-iopool-fault.log";
   Velmora::Win32::SetLogFileName(log.string());

   std::vector<std::string> reports;
   {
      ReportingPool pool(2);
      pool.Start();
      FaultingHandler handler(GetParam().fault);
      pool.Dispatch(IIOCompletionHandler::ToKey(&handler), nullptr, 0);
      pool.Dispatch(IIOCompletionHandler::ToKey(&handler), nullptr, 0);
      // Both workers fault, report and end; Stop returns once they have.
      pool.Stop();
      reports = pool.Reports();
   }
   ASSERT_EQ(reports.size(), 2u);
   for (const std::string& report : reports)
   {
      EXPECT_THAT(report, ::testing::MatchesRegex(GetParam().pattern));
   }
   std::filesystem::remove(log);
}

INSTANTIATE_TEST_SUITE_P(
    IOPool, HandlerFaultTest,
    ::testing::Values(
        FaultCase{"DivideByZero", DivideByZero,
                  "CIOPool::WorkerThread::Run\\(\\) - SEH Exception: 0x[0-9a-f]{8,} - "
                  "INT_DIVIDE_BY_ZERO"},
        FaultCase{"NullWrite", WriteThroughNull,
                  "CIOPool::WorkerThread::Run\\(\\) - SEH Exception: 0x[0-9a-f]{8,} - "
                  "ACCESS_VIOLATION"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
