// The connection timer driven by hand on a pumped engine and real loopback
// connections: which time-out applies when, what restarts the idle clock,
// what switching a time-out off does, the trace line, and that a record is
// gone before its socket can be reused.

#include <Socket/ConnectionTimer.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace Velmora;
using namespace Velmora::Socket;
using namespace Velmora::Socket::Fixture;
using namespace std::chrono_literals;
using Milliseconds = CConnectionTimer::Milliseconds;

// The trace lines written while it lives (the console still gets them).
class TraceLines
{
public:
   TraceLines()
   {
      s_instance = this;
      Win32::SetTraceFilter(&Record);
   }
   ~TraceLines()
   {
      Win32::SetTraceFilter(nullptr);
      s_instance = nullptr;
   }
   TraceLines(const TraceLines&) = delete;
   TraceLines& operator=(const TraceLines&) = delete;

   std::vector<std::wstring> Lines()
   {
      std::lock_guard lock(m_mutex);
      return m_lines;
   }

private:
   static bool Record(std::wstring_view text)
   {
      std::lock_guard lock(s_instance->m_mutex);
      s_instance->m_lines.emplace_back(text);
      return true;
   }

   static inline TraceLines* s_instance = nullptr;
   std::mutex m_mutex;
   std::vector<std::wstring> m_lines;
};

// One accepted loopback connection on a manager whose packets wait for the
// test, watched by a timer that is never started: the test moves its clock.
class ConnectionTimerTest : public ::testing::Test
{
protected:
   void Build(Milliseconds handshake, Milliseconds idle)
   {
      timer = std::make_unique<CConnectionTimer>(parts.sockets, handshake, idle);
      manager.SetConnectionTimer(timer.get());
   }

   // Accepts a connection from 127.0.0.1:4321 (as the accept's address
   // says) and watches it; [before, after] brackets the watch on the clock.
   CAsyncSocket* Accept(bool inHandshake)
   {
      pair = MakeLoopbackPair();
      CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
      CBuffer* address = parts.buffers.Allocate();
      const InternetAddress peer(LoopbackAddress(), 4321);
      address->AddData(reinterpret_cast<const std::uint8_t*>(&peer), sizeof peer);
      before = timer->Now();
      timer->Watch(socket, address, inHandshake);
      after = timer->Now();
      address->Release();
      return socket;
   }

   ~ConnectionTimerTest() override { manager.SetConnectionTimer(nullptr); }

   TraceLines trace;
   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager{pool, parts.sockets, parts.buffers, false};
   std::unique_ptr<CConnectionTimer> timer;
   LoopbackPair pair;
   Milliseconds before{};
   Milliseconds after{};
};

TEST_F(ConnectionTimerTest, AHandshakeIsResetWhenItsTimeOutHasPassedAndNotBefore)
{
   Build(1000ms, 500ms);
   CAsyncSocket* socket = Accept(true);

   // The idle time-out does not apply while the handshake runs.
   EXPECT_EQ(timer->CloseExpired(before + 999ms), 0u);
   EXPECT_TRUE(socket->IsValid());
   EXPECT_EQ(timer->CloseExpired(after + 1000ms), 1u);
   EXPECT_FALSE(socket->IsValid());
   EXPECT_EQ(manager.Count("OnConnectionClosed"), 1);
   EXPECT_EQ(PeerOutcome(*pair.peer), "error " + std::to_string(Platform::kWSAECONNRESET));
   const std::vector<std::wstring> lines = trace.Lines();
   EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Handshake time-out - 127.0.0.1:4321"), 1);

   // Closed once: later passes leave it alone until it is given back.
   EXPECT_EQ(timer->CloseExpired(after + 5000ms), 0u);
   EXPECT_EQ(timer->GetClosedCount(), 1u);
   socket->Release();
   EXPECT_EQ(manager.released.Value(), 1);
   EXPECT_EQ(timer->GetWatchedCount(), 0u);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
}

TEST_F(ConnectionTimerTest, AFinishedHandshakeHandsTheConnectionToTheIdleTimeOut)
{
   Build(500ms, 1000ms);
   CAsyncSocket* socket = Accept(true);
   ASSERT_TRUE(timer->IsInHandshake(socket));
   const Milliseconds finishing = timer->Now();
   timer->HandshakeFinished(socket);
   const Milliseconds finished = timer->Now();
   EXPECT_FALSE(timer->IsInHandshake(socket));

   // Past the handshake's limit, within the idle one counted from the end
   // of the handshake.
   EXPECT_EQ(timer->CloseExpired(after + 600ms), 0u);
   EXPECT_EQ(timer->CloseExpired(finishing + 999ms), 0u);
   EXPECT_TRUE(socket->IsValid());
   EXPECT_EQ(timer->CloseExpired(finished + 1000ms), 1u);
   EXPECT_FALSE(socket->IsValid());
   const std::vector<std::wstring> lines = trace.Lines();
   EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Idle time-out - 127.0.0.1:4321"), 1);
   EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Handshake time-out - 127.0.0.1:4321"), 0);
   socket->Release();
   EXPECT_EQ(timer->GetWatchedCount(), 0u);
}

TEST_F(ConnectionTimerTest, ReceivedBytesRestartTheIdleClock)
{
   Build(1000ms, 500ms);
   CAsyncSocket* socket = Accept(false);

   // Bytes arrive through the manager's read completion, as on an I/O thread.
   EXPECT_EQ(timer->CloseExpired(after + 400ms), 0u);
   socket->Read();
   WriteAll(*pair.peer, "x");
   pool.PumpUntilQuiet();
   ASSERT_EQ(manager.Count("OnConnectionClosed"), 0);

   // Stamped with the end of the timer's period (a tenth of the shorter
   // time-out here), never earlier than the bytes came.
   EXPECT_EQ(timer->CloseExpired(after + 949ms), 0u);
   EXPECT_TRUE(socket->IsValid());
   EXPECT_EQ(timer->CloseExpired(after + 950ms), 1u);
   EXPECT_FALSE(socket->IsValid());
   pool.PumpUntilQuiet();
   socket->Release();
   EXPECT_EQ(timer->GetWatchedCount(), 0u);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(parts.buffers.DebugString(), L"");
}

struct ZeroRow
{
   const char* name;
   Milliseconds handshake;
   Milliseconds idle;
   bool inHandshake;
};

void PrintTo(const ZeroRow& row, std::ostream* out)
{
   *out << row.name;
}

class ATimeOutOfZero : public ConnectionTimerTest, public ::testing::WithParamInterface<ZeroRow>
{
};

TEST_P(ATimeOutOfZero, NeverCloses)
{
   Build(GetParam().handshake, GetParam().idle);
   CAsyncSocket* socket = Accept(GetParam().inHandshake);
   EXPECT_EQ(timer->CloseExpired(after + 24h), 0u);
   EXPECT_TRUE(socket->IsValid());
   socket->Release();
   EXPECT_EQ(timer->GetWatchedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ATimeOutOfZero,
                         ::testing::Values(ZeroRow{"HandshakeOff", 0ms, 500ms, true},
                                           ZeroRow{"IdleOff", 1000ms, 0ms, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConnectionTimerTest, AGivenBackSocketIsForgottenBeforeItsNextConnection)
{
   Build(1000ms, 500ms);
   CAsyncSocket* first = Accept(true);
   first->Release();
   ASSERT_EQ(timer->GetWatchedCount(), 0u);

   // The pool hands the same object out again, unwatched: the old record
   // must not reach the new connection.
   LoopbackPair next = MakeLoopbackPair();
   CAsyncSocket* second = manager.AllocateSocket(next.accepted);
   ASSERT_EQ(second, first);
   second->SetAccepted();
   EXPECT_EQ(timer->CloseExpired(after + 24h), 0u);
   EXPECT_TRUE(second->IsValid());
   second->Release();
}

} // namespace
