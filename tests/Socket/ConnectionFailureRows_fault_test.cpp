// The connection manager's row for a hardware fault inside a hook on an I/O
// thread: turned into a CSEHException by the thread's translator, it is
// reported with two OnError texts (the exception, then the socket, buffer
// and error of the packet), the packet's references are still given back,
// and the connection carries on. (Fault translation cannot run under
// ThreadSanitizer, hence the file's label.)

#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace Velmora::Socket
{
namespace
{

using Fixture::EngineParts;
using Fixture::LoopbackPair;
using Fixture::MakeLoopbackPair;
using Fixture::ManualIOPool;
using Fixture::RecordingManager;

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

enum class Hook
{
   ReadCompleted,
   WriteCompleted,
};

struct Case
{
   const char* name;
   Hook hook;
   void (*fault)();
   const char* code;
};

class FaultingManager : public RecordingManager
{
public:
   using RecordingManager::RecordingManager;

   Hook hook = Hook::ReadCompleted;
   void (*fault)() = nullptr;
   CBuffer* faultedBuffer = nullptr;

   void ReadCompleted(CAsyncSocket*, CBuffer* buffer) override
   {
      if (hook == Hook::ReadCompleted)
      {
         faultedBuffer = buffer;
         fault();
      }
   }
   void WriteCompleted(CAsyncSocket* socket, CBuffer* buffer) override
   {
      if (hook == Hook::WriteCompleted)
      {
         faultedBuffer = buffer;
         fault();
      }
      RecordingManager::WriteCompleted(socket, buffer);
   }
};

std::wstring Address(const void* pointer)
{
   wchar_t text[32];
   std::swprintf(text, 32, L"%08llX",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
   return text;
}

class HookFaultTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(HookFaultTest, IsReportedTwiceAndThePacketIsGivenBack)
{
   const Case& c = GetParam();
   EngineParts parts;
   ManualIOPool pool;
   FaultingManager manager(pool, parts.sockets, parts.buffers, false);
   manager.hook = c.hook;
   manager.fault = c.fault;
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
   socket->SetAccepted();

   {
      // This thread handles the packets, as an I/O worker does.
      Win32::CSEHException::Translator translator;
      if (c.hook == Hook::ReadCompleted)
      {
         Fixture::WriteAll(*pair.peer, "x");
         socket->Read();
      }
      else
      {
         socket->Write("x", 1);
      }
      pool.PumpUntilQuiet(100);
   }

   const auto errors = manager.Errors();
   ASSERT_EQ(errors.size(), 2u);
   const std::string first = Win32::ToNarrowString(errors[0]);
   EXPECT_THAT(first, ::testing::MatchesRegex(
                          std::string("CAsyncSocketConnectionManager::HandleOperation\\(\\) - SEH "
                                      "Exception: 0x[0-9a-f]{8,} - ") +
                          c.code));
   EXPECT_EQ(errors[1], L"CAsyncSocketConnectionManager::HandleOperation() pSocket: " +
                            Address(socket) + L" pBuffer: " + Address(manager.faultedBuffer) +
                            L" lastError: 0");

   // Given back despite the fault; the connection is still there.
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   EXPECT_TRUE(socket->IsValid());
   const std::wstring state = socket->DebugString();
   EXPECT_NE(state.find(L" Ref: 1 "), std::wstring::npos)
       << std::string(state.begin(), state.end());
   socket->Release();
   pool.PumpUntilQuiet(50);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

INSTANTIATE_TEST_SUITE_P(Rows, HookFaultTest,
                         ::testing::Values(Case{"DivideByZeroInReadCompleted", Hook::ReadCompleted,
                                                DivideByZero, "INT_DIVIDE_BY_ZERO"},
                                           Case{"NullWriteInReadCompleted", Hook::ReadCompleted,
                                                WriteThroughNull, "ACCESS_VIOLATION"},
                                           Case{"DivideByZeroInWriteCompleted",
                                                Hook::WriteCompleted, DivideByZero,
                                                "INT_DIVIDE_BY_ZERO"},
                                           Case{"NullWriteInWriteCompleted", Hook::WriteCompleted,
                                                WriteThroughNull, "ACCESS_VIOLATION"}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace Velmora::Socket
