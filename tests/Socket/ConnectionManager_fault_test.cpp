// A hardware fault inside a completion hook, on an I/O worker (which turns
// faults into exceptions): reported with the packet's details, the packet's
// references given back, and the worker goes on.

#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Socket/IOPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace Velmora::Socket
{
namespace
{

using Fixture::EngineParts;
using Fixture::LoopbackPair;
using Fixture::MakeLoopbackPair;
using Fixture::RecordingManager;

// A division whose divisor the compiler cannot see; the sanitizer's own check
// is off so that the fault itself happens.
__attribute__((noinline, no_sanitize("undefined"))) int Divide(int value, volatile int& divisor)
{
   return value / divisor;
}

class FaultingManager : public RecordingManager
{
public:
   using RecordingManager::RecordingManager;

   volatile int divisor = 0;
   volatile int result = 0;
   Fixture::Counter reads;

   std::atomic<int> calls{0};

   void ReadCompleted(CAsyncSocket*, CBuffer*) override
   {
      // Decided before the count is published: the test posts the next packet as soon as
      // it sees the first read, and that one may run at once on the other worker.
      const bool first = calls.fetch_add(1) == 0;
      reads.Add();
      if (first)
      {
         result = Divide(1, divisor);
      }
   }
};

std::wstring Hex(const void* pointer)
{
   wchar_t text[32];
   std::swprintf(text, 32, L"%08llX",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
   return text;
}

TEST(ConnectionManagerFault, AFaultInAHookIsReportedAndThePacketReleased)
{
   EngineParts parts;
   CIOPool pool(2);
   pool.Start();
   FaultingManager manager(pool, parts.sockets, parts.buffers, false);
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
   socket->SetAccepted();

   CBuffer* buffer = parts.buffers.Allocate();
   buffer->AddData("boom", 4);
   manager.PostFilteredReadCompleted(socket, buffer);
   ASSERT_TRUE(manager.reads.WaitFor(1));

   // The same worker pool serves the next packet.
   manager.PostFilteredReadCompleted(socket, buffer);
   ASSERT_TRUE(manager.reads.WaitFor(2));
   buffer->Release();

   socket->Release();
   // Both packets have given their references back, the report included.
   ASSERT_TRUE(manager.released.WaitFor(1));
   const std::vector<std::wstring> errors = manager.Errors();
   ASSERT_EQ(errors.size(), 2u);
   const std::wstring prefix =
       L"CAsyncSocketConnectionManager::HandleOperation() - SEH Exception: 0x";
   EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << std::string(errors[0].begin(), errors[0].end());
   EXPECT_NE(errors[0].find(L" - INT_DIVIDE_BY_ZERO"), std::wstring::npos);
   EXPECT_EQ(errors[1], L"CAsyncSocketConnectionManager::HandleOperation() pSocket: " +
                            Hex(socket) + L" pBuffer: " + Hex(buffer) + L" lastError: 0");

   pool.Stop();
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

} // namespace
} // namespace Velmora::Socket
