// The socket's own failure rows that no injected receive or send reaches:
// a failing shutdown, zero-linger option or close is reported through the
// manager's OnError with the call's text and the system's, and the close
// still completes and the socket still goes back. Each row provokes the
// failure with a handle on which the call really fails: an unconnected
// socket (shutdown), a handle that is not a socket (the linger option), a
// handle closed behind the socket's back (closesocket).

#include <Socket/AsyncSocket.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Platform/IO/OverlappedSocket.h>
#include <Platform/IO/SocketCalls.h>
#include <Platform/System/Error.h>
#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velmora::Socket
{
namespace
{

using Fixture::EngineParts;
using Fixture::LoopbackPair;
using Fixture::MakeLoopbackPair;
using Fixture::ManualIOPool;
using Fixture::PeerOutcome;
using Fixture::RecordingManager;

enum class Handle
{
   Connected,
   Unconnected,
   NotASocket,
};

enum class Action
{
   ShutdownSend,
   LastRelease,
   CloseAfterHandleClosed,
};

struct Case
{
   const char* name;
   Handle handle;
   Action action;
   std::vector<std::string> events;
   std::wstring errorPrefix;
   std::uint32_t error;
};

void PrintTo(const Case& c, std::ostream* os)
{
   *os << c.name;
}

const Case kCases[] = {
    {"ShutdownFails",
     Handle::Unconnected,
     Action::ShutdownSend,
     {"AllowShutdown 102", "OnError(socket)", "OnConnectionClosing", "OnConnectionClosed",
      "OnSocketReleased"},
     L"CAsyncSocketConnectionManager::Server::Shutdown() - ",
     Platform::kWSAENOTCONN},
    {"LingerOptionFails",
     Handle::NotASocket,
     Action::LastRelease,
     {"OnConnectionClosing", "OnError(socket)", "OnConnectionClosed", "OnSocketReleased"},
     L"CAsyncSocket::AbortiveClose() - setsockopt(SO_LINGER) - ",
     Platform::kWSAENOTSOCK},
    {"CloseFails",
     Handle::Connected,
     Action::CloseAfterHandleClosed,
     {"OnError(socket)", "OnConnectionClosed", "OnSocketReleased"},
     L"CAsyncSocket::InternalClose() - closesocket - ",
     Platform::kWSAENOTSOCK},
};

class SocketFailureRowTest : public ::testing::TestWithParam<Case>
{
protected:
   SocketFailureRowTest() : manager(pool, parts.sockets, parts.buffers, false) {}

   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager;
};

TEST_P(SocketFailureRowTest, IsReportedAndTheCloseStillCompletes)
{
   const Case& c = GetParam();
   LoopbackPair pair;
   Platform::SocketHandle handle = Platform::kInvalidSocket;
   switch (c.handle)
   {
   case Handle::Connected:
      pair = MakeLoopbackPair();
      handle = pair.accepted;
      break;
   case Handle::Unconnected:
      handle = Platform::CreateStreamSocket();
      break;
   case Handle::NotASocket:
      handle = Platform::GetSocketCalls().eventfd();
      break;
   }
   ASSERT_GE(handle, 0);
   CAsyncSocket* socket = manager.AllocateSocket(handle);
   socket->SetAccepted();

   switch (c.action)
   {
   case Action::ShutdownSend:
      socket->Shutdown(ShutdownSend);
      EXPECT_TRUE(socket->IsValid());
      break;
   case Action::LastRelease:
      break;
   case Action::CloseAfterHandleClosed:
      // Nothing else opens a handle meanwhile, so the number stays unused.
      ASSERT_EQ(Platform::CloseSocket(handle), 0u);
      socket->Close();
      EXPECT_FALSE(socket->IsValid());
      break;
   }
   socket->Release();
   pool.PumpUntilQuiet(50);

   EXPECT_EQ(manager.Events(), c.events);
   EXPECT_EQ(manager.Errors(),
             std::vector<std::wstring>{c.errorPrefix + Win32::GetLastErrorMessage(c.error)});
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   if (pair.peer)
   {
      EXPECT_EQ(PeerOutcome(*pair.peer), "eof");
   }
}

INSTANTIATE_TEST_SUITE_P(Rows, SocketFailureRowTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row)
                         { return std::string(row.param.name); });

} // namespace
} // namespace Velmora::Socket
