// Every failure of a receive, a zero-byte receive and a send, made to happen
// through the socket layer's fault-injection seam, both when the system
// refuses the post at once and when the operation fails later, on
// completion. Each row checks the hooks called and their order, the OnError
// texts, whether the connection was closed (and how the peer sees it end),
// and that every socket and buffer reference is given back: afterwards both
// allocators have nothing in use.
//
// Refused at once, an error is sorted by the socket: reset and abort close
// the connection after OnConnectionReset; a shut-down direction is the
// client's close; not-a-socket on a socket already closed is the expected end
// of a post that raced with the close and is dropped; anything else is
// OnConnectionError. A failed completion reaches the socket's HandleError
// first, which reports OnConnectionReset and closes, whatever the error; the
// completion then carries no data, and a failed send is a short one.

#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Platform/IO/FaultInjection.h>
#include <Win32/Exception.h>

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
using Fixture::PeerOutcome;
using Fixture::RecordingManager;

const std::wstring kShortSend =
    L"CAsyncSocketConnectionManager::WriteCompleted - Socket write where not all data was written";

enum class Operation
{
   Receive,
   ZeroByteReceive,
   Send,
};

enum class When
{
   Immediate,    // the post is refused at once
   OnCompletion, // the operation is pending, then fails
};

// What the socket makes of the failure.
enum class Outcome
{
   Reset,           // OnConnectionReset, then the close
   ClientClose,     // the receive side is shut, OnConnectionClientClose
   ConnectionError, // OnConnectionError(kind, ...), the connection stays
   Dropped,         // nothing: the socket had already been closed
};

// An errno the seam injects, or kClosedFirst: the test closes the socket
// before the post is made (immediate) or while it is pending (completion),
// so the operation meets a socket that is no longer there.
constexpr int kClosedFirst = -1;

struct ErrorRow
{
   const char* name;
   int error;
   std::uint32_t code; // the Winsock number the layer reports
   Outcome immediate;
   Outcome onCompletion;
};

// The failure table, one row per kind of error, with what it leads to when
// the post is refused at once and when the pending operation fails.
const ErrorRow kErrors[] = {
    {"Reset", ECONNRESET, Platform::kWSAECONNRESET, Outcome::Reset, Outcome::Reset},
    {"Abort", ECONNABORTED, Platform::kWSAECONNABORTED, Outcome::Reset, Outcome::Reset},
    {"Shutdown", ESHUTDOWN, Platform::kWSAESHUTDOWN, Outcome::ClientClose, Outcome::Reset},
    {"BrokenPipe", EPIPE, Platform::kWSAESHUTDOWN, Outcome::ClientClose, Outcome::Reset},
    {"NotASocket", ENOTSOCK, Platform::kWSAENOTSOCK, Outcome::ConnectionError, Outcome::Reset},
    {"Closed", kClosedFirst, Platform::kWSA_OPERATION_ABORTED, Outcome::Dropped, Outcome::Dropped},
    {"NoBuffers", ENOBUFS, Platform::kWSAENOBUFS, Outcome::ConnectionError, Outcome::Reset},
    {"TimedOut", ETIMEDOUT, Platform::kWSAETIMEDOUT, Outcome::ConnectionError, Outcome::Reset},
};

struct Case
{
   Operation operation;
   When when;
   ErrorRow row;
};

std::string Name(const Case& c)
{
   const char* operation = c.operation == Operation::Receive           ? "Receive"
                           : c.operation == Operation::ZeroByteReceive ? "ZeroByteReceive"
                                                                       : "Send";
   return std::string(operation) + (c.when == When::Immediate ? "Refused" : "Failed") + c.row.name;
}

void PrintTo(const Case& c, std::ostream* os)
{
   *os << Name(c);
}

std::vector<Case> AllCases()
{
   std::vector<Case> cases;
   for (Operation operation : {Operation::Receive, Operation::ZeroByteReceive, Operation::Send})
   {
      for (When when : {When::Immediate, When::OnCompletion})
      {
         for (const ErrorRow& row : kErrors)
         {
            cases.push_back({operation, when, row});
         }
      }
   }
   return cases;
}

Outcome OutcomeOf(const Case& c)
{
   return c.when == When::Immediate ? c.row.immediate : c.row.onCompletion;
}

bool ClosesTheConnection(Outcome outcome)
{
   return outcome == Outcome::Reset || outcome == Outcome::Dropped;
}

// The hooks a row calls, in order, as the failure tables lay them out.
std::vector<std::string> ExpectedEvents(const Case& c)
{
   const Outcome outcome = OutcomeOf(c);
   const int kind = c.operation == Operation::ZeroByteReceive ? ZeroByteReadError
                    : c.operation == Operation::Receive       ? ReadError
                                                              : WriteError;
   const std::string code = std::to_string(c.row.code);
   std::vector<std::string> events;
   switch (outcome)
   {
   case Outcome::Reset:
      events = {"OnConnectionReset " + code, "OnConnectionClosed"};
      break;
   case Outcome::ClientClose:
      events = {"AllowShutdown " + std::to_string(ShutdownReceive), "OnConnectionClientClose"};
      break;
   case Outcome::ConnectionError:
      events = {"OnConnectionError " + std::to_string(kind) + " " + code};
      break;
   case Outcome::Dropped:
      // The test's own close.
      events = {"OnConnectionClosed"};
      break;
   }
   if (c.operation == Operation::Send)
   {
      if (c.when == When::OnCompletion)
      {
         // The completion carries none of the bytes asked for.
         events.push_back("OnError(socket)");
      }
      if (ClosesTheConnection(outcome))
      {
         // Every close refuses further writes, so the write given back last
         // asks for the deferred send shutdown (which finds nothing to shut).
         events.push_back("AllowShutdown " + std::to_string(ShutdownSend));
      }
   }
   return events;
}

std::vector<std::wstring> ExpectedErrors(const Case& c)
{
   if (c.operation == Operation::Send && c.when == When::OnCompletion)
   {
      return {kShortSend};
   }
   return {};
}

Fault::Call CallOf(Operation operation)
{
   return operation == Operation::Send ? Fault::Call::Send : Fault::Call::Receive;
}

class ConnectionFailureRowTest : public ::testing::TestWithParam<Case>
{
protected:
   ConnectionFailureRowTest()
       : manager(pool, parts.sockets, parts.buffers,
                 GetParam().operation == Operation::ZeroByteReceive)
   {
      Fault::Reset();
      pair = MakeLoopbackPair();
      socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
   }

   ~ConnectionFailureRowTest() override { Fault::Reset(); }

   void Request()
   {
      if (GetParam().operation == Operation::Send)
      {
         socket->Write("data", 4);
      }
      else
      {
         socket->Read();
      }
   }

   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager;
   LoopbackPair pair;
   CAsyncSocket* socket = nullptr;
};

TEST_P(ConnectionFailureRowTest, EndsAsTheTableSaysAndGivesEverythingBack)
{
   const Case& c = GetParam();
   const Fault::Call call = CallOf(c.operation);
   const int fd = pair.accepted;
   const bool injected = c.row.error != kClosedFirst;

   if (c.when == When::Immediate)
   {
      if (injected)
      {
         Fault::FailNext(call, c.row.error, fd);
      }
      Request();
      if (!injected)
      {
         // The request packet is queued; the close comes before it is handled.
         socket->Close();
      }
      pool.PumpUntilQuiet(100);
   }
   else
   {
      // The operation is posted and waits (a hold makes the socket look
      // empty, or full); then it fails, on the layer's own retry.
      Fault::Hold(call, fd);
      Request();
      pool.PumpUntilQuiet(100);
      ASSERT_TRUE(manager.Events().empty()) << "the operation did not stay pending";
      if (injected)
      {
         Fault::FailNext(call, c.row.error, fd);
         Fault::ReleaseHeld(call, fd);
      }
      else
      {
         socket->Close();
      }
      pool.PumpUntilQuiet(100);
   }
   if (injected)
   {
      EXPECT_GE(Fault::InjectedCount(), 1u);
   }

   EXPECT_EQ(manager.Events(), ExpectedEvents(c));
   EXPECT_EQ(manager.Errors(), ExpectedErrors(c));
   const Outcome outcome = OutcomeOf(c);
   EXPECT_EQ(socket->IsValid(), !ClosesTheConnection(outcome));

   // Only the test's own reference is left, and no write is outstanding.
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   const std::wstring state = socket->DebugString();
   EXPECT_NE(state.find(L" Ref: 1 OS Writes: 0 "), std::wstring::npos)
       << std::string(state.begin(), state.end());

   // Dropping the last reference of a connection still open resets it
   // (nobody takes the close over); a closed one simply goes back.
   manager.Clear();
   socket->Release();
   pool.PumpUntilQuiet(50);
   std::vector<std::string> release = {"OnSocketReleased"};
   if (!ClosesTheConnection(outcome))
   {
      release.insert(release.begin(), {"OnConnectionClosing", "OnConnectionClosed"});
   }
   EXPECT_EQ(manager.Events(), release);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   EXPECT_EQ(PeerOutcome(*pair.peer), ClosesTheConnection(outcome) ? "eof" : "error 10054");
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectionFailureRowTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& row) { return Name(row.param); });

// A send that moved some of its bytes before it failed is reported as a
// short send, with the bytes that did go out; sends that the system takes in
// pieces without failing are finished by the layer and report nothing.
class ShortSendTest : public ::testing::Test
{
protected:
   ShortSendTest() : manager(pool, parts.sockets, parts.buffers, false)
   {
      Fault::Reset();
      pair = MakeLoopbackPair();
      socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
   }

   ~ShortSendTest() override { Fault::Reset(); }

   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager;
   LoopbackPair pair;
   CAsyncSocket* socket = nullptr;
};

TEST_F(ShortSendTest, APartlySentWriteThatFailsIsReportedShort)
{
   const int fd = pair.accepted;
   Fault::ShortNext(Fault::Call::Send, 3, fd);
   Fault::Hold(Fault::Call::Send, fd);
   socket->Write("abcdefgh", 8);
   pool.PumpUntilQuiet(100);
   Fault::FailNext(Fault::Call::Send, ECONNRESET, fd);
   Fault::ReleaseHeld(Fault::Call::Send, fd);
   pool.PumpUntilQuiet(100);

   EXPECT_EQ(manager.Events(),
             (std::vector<std::string>{"OnConnectionReset 10054", "OnConnectionClosed",
                                       "OnError(socket)", "AllowShutdown 102"}));
   EXPECT_EQ(manager.Errors(), std::vector<std::wstring>{kShortSend});
   EXPECT_EQ(Fixture::ReadExactly(*pair.peer, 3), "abc");
   EXPECT_EQ(PeerOutcome(*pair.peer), "eof");
   socket->Release();
   pool.PumpUntilQuiet(50);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
}

TEST_F(ShortSendTest, SendsTakenInPiecesCompleteWhole)
{
   const int fd = pair.accepted;
   Fault::ShortNext(Fault::Call::Send, 1, fd);
   Fault::ShortNext(Fault::Call::Send, 2, fd);
   Fault::Hold(Fault::Call::Send, fd);
   socket->Write("abcdefgh", 8);
   pool.PumpUntilQuiet(100);
   Fault::ReleaseHeld(Fault::Call::Send, fd);
   pool.PumpUntilQuiet(100);

   // Two short sends and at least one held attempt (the poller may try again).
   EXPECT_GE(Fault::InjectedCount(), 3u);
   EXPECT_TRUE(manager.Events().empty());
   EXPECT_EQ(Fixture::ReadExactly(*pair.peer, 8), "abcdefgh");
   const std::wstring state = socket->DebugString();
   EXPECT_NE(state.find(L" Ref: 1 OS Writes: 0 "), std::wstring::npos);
   socket->Release();
   pool.PumpUntilQuiet(50);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
}

// Records the data of every read.
class ReadingManager : public RecordingManager
{
public:
   using RecordingManager::RecordingManager;
   std::string data;
   void ReadCompleted(CAsyncSocket*, CBuffer* buffer) override
   {
      data += std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
      data += "|";
   }
};

TEST(ShortReceiveTest, DeliversWhatCameAndTheRestFollows)
{
   Fault::Reset();
   EngineParts parts;
   ManualIOPool pool;
   ReadingManager manager(pool, parts.sockets, parts.buffers, false);
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
   socket->SetAccepted();

   // The receive waits until all five bytes are there, then takes two.
   Fault::Hold(Fault::Call::Receive, pair.accepted);
   Fault::ShortNext(Fault::Call::Receive, 2, pair.accepted);
   socket->Read();
   pool.PumpUntilQuiet(100);
   Fixture::WriteAll(*pair.peer, "hello");
   Fault::ReleaseHeld(Fault::Call::Receive, pair.accepted);
   pool.PumpUntilQuiet(100);
   socket->Read();
   pool.PumpUntilQuiet(100);

   EXPECT_EQ(manager.data, "he|llo|");
   EXPECT_TRUE(manager.Events().empty());
   socket->Release();
   pool.PumpUntilQuiet(50);
   Fault::Reset();
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
}

#else

TEST(ConnectionFailureRowTest, NeedsTheFaultInjectionSeam)
{
   GTEST_SKIP();
}

#endif

} // namespace
} // namespace Velmora::Socket
