// Posts that the system refuses at once, made to happen through the socket
// layer's fault-injection seam: each error is sorted as the socket's failure
// table says and the references taken for the post are given back.

#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Platform/IO/FaultInjection.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

#if defined(VELMORA_FAULT_INJECTION)

namespace Fault = Platform::FaultInjection;

using Fixture::EngineParts;
using Fixture::LoopbackPair;
using Fixture::MakeLoopbackPair;
using Fixture::ManualIOPool;
using Fixture::RecordingManager;

struct Case
{
   const char* name;
   bool zeroByteReads;
   Fault::Call call;
   int error;
   std::vector<std::string> events;
   bool closed;
};

void PrintTo(const Case& c, std::ostream* os)
{
   *os << c.name;
}

class RefusedPostTest : public ::testing::TestWithParam<Case>
{
protected:
   RefusedPostTest() : manager(pool, parts.sockets, parts.buffers, GetParam().zeroByteReads)
   {
      pair = MakeLoopbackPair();
      socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
   }

   ~RefusedPostTest() override { Fault::Reset(); }

   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager;
   LoopbackPair pair;
   CAsyncSocket* socket = nullptr;
};

TEST_P(RefusedPostTest, IsSortedAndGivesItsReferencesBack)
{
   const Case& c = GetParam();
   Fault::FailNext(c.call, c.error, pair.accepted);

   if (c.call == Fault::Call::Send)
   {
      socket->Write("data", 4);
   }
   else
   {
      socket->Read();
   }
   // The request packet (and, with zero-byte reads, nothing more: the post
   // that it makes is refused at once).
   ASSERT_NE(pool.PumpOne(10000), 0u);
   EXPECT_EQ(Fault::InjectedCount(), 1u);

   EXPECT_EQ(manager.Events(), c.events);
   EXPECT_EQ(socket->IsValid(), !c.closed);
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   const std::wstring state = socket->DebugString();
   EXPECT_NE(state.find(L" Ref: 1 OS Writes: 0 "), std::wstring::npos)
       << std::string(state.begin(), state.end());

   socket->Release();
   pool.PumpUntilQuiet(50);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

const Case kCases[] = {
    {"ReceiveReset",
     false,
     Fault::Call::Receive,
     ECONNRESET,
     {"OnConnectionReset 10054", "OnConnectionClosed"},
     true},
    {"ReceiveAborted",
     false,
     Fault::Call::Receive,
     ECONNABORTED,
     {"OnConnectionReset 10053", "OnConnectionClosed"},
     true},
    {"ReceiveNoBuffers",
     false,
     Fault::Call::Receive,
     ENOBUFS,
     {"OnConnectionError 1 10055"},
     false},
    {"ZeroByteReceiveNoBuffers",
     true,
     Fault::Call::Receive,
     ENOBUFS,
     {"OnConnectionError 0 10055"},
     false},
    // The close refuses further writes, so the write given back last asks for
    // the deferred send shutdown, which finds nothing left to shut.
    {"SendReset",
     false,
     Fault::Call::Send,
     ECONNRESET,
     {"OnConnectionReset 10054", "OnConnectionClosed", "AllowShutdown 102"},
     true},
    {"SendNoBuffers", false, Fault::Call::Send, ENOBUFS, {"OnConnectionError 2 10055"}, false},
    {"SendAfterShutdown",
     false,
     Fault::Call::Send,
     EPIPE,
     {"AllowShutdown 103", "OnConnectionClientClose"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Errors, RefusedPostTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row)
                         { return std::string(row.param.name); });

#else

TEST(RefusedPostTest, NeedsTheFaultInjectionSeam)
{
   GTEST_SKIP();
}

#endif

} // namespace
} // namespace Velmora::Socket
