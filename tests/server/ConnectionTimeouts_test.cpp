// Connection time-outs of the echo server over real loopback TLS: stalled
// handshakes are reset after the handshake time-out, established
// connections that receive nothing after the idle time-out, and neither
// touches a connection that goes on; every socket and buffer comes back.

#include <Socket/ConnectionTimer.h>

#include <Win32/TraceLimit.h>
#include <tests/server/support/EchoServerTestSupport.h>
#include <tests/server/support/StalledClient.h>

#include <atomic>
#include <random>
#include <thread>

namespace
{

using namespace Velmora::Kelvane::EchoFixture;
using namespace Velmora::Kelvane::TimeoutFixture;

// The program's assembly with one connection timer for both servers, built
// after the assembly (it reserves a socket slot) and destroyed after it (the
// servers forget their sockets there until the last has gone).
class TimedAssembly
{
public:
   TimedAssembly(std::chrono::milliseconds handshakeTimeout, std::chrono::milliseconds idleTimeout)
       : m_assembly(std::make_unique<Assembly>()),
         m_timer(std::make_unique<Socket::CConnectionTimer>(m_assembly->socketAllocator,
                                                            handshakeTimeout, idleTimeout))
   {
      m_assembly->server1.SetConnectionTimer(m_timer.get());
      m_assembly->server2.SetConnectionTimer(m_timer.get());
      m_timer->Start();
   }

   ~TimedAssembly()
   {
      m_assembly.reset();
      m_timer.reset();
   }

   TimedAssembly(const TimedAssembly&) = delete;
   TimedAssembly& operator=(const TimedAssembly&) = delete;

   Assembly& assembly() { return *m_assembly; }
   Socket::CConnectionTimer& timer() { return *m_timer; }
   std::uint16_t Port(int index) const
   {
      return index == 0 ? m_assembly->Port1() : m_assembly->Port2();
   }

   // The program's shutdown, with clients still connected: the servers
   // reset what is open, the timer stops, every socket comes back before
   // the pools stop, and nothing may be left over.
   void ShutDownAndExpectNothingLeft()
   {
      m_assembly->server1.WaitForShutdownToComplete();
      m_assembly->server2.WaitForShutdownToComplete();
      m_timer->Stop();
      EXPECT_TRUE(m_assembly->WaitUntilEverySocketIsReleased());
      m_assembly->ShutDown();
      EXPECT_EQ(m_assembly->bufferAllocator.DebugString(), L"");
      EXPECT_EQ(m_assembly->socketAllocator.DebugString(), L"");
      EXPECT_EQ(m_timer->GetWatchedCount(), 0u);
   }

private:
   std::unique_ptr<Assembly> m_assembly;
   std::unique_ptr<Socket::CConnectionTimer> m_timer;
};

std::wstring Wide(const std::string& text)
{
   return std::wstring(text.begin(), text.end());
}

// A client that echoes once; false if anything went wrong.
bool Echoes(Client& client, const std::string& payload)
{
   const std::string message = Framed(payload);
   return client.Send(message) && client.Receive(message.size()) == message;
}

// The timer traces its lines after it has reset the connections, so the
// last may come a little after the clients saw their ends: waits (boundedly)
// until `told` says they are all there.
template <typename Told> void TracedSoon(Told told)
{
   const Clock::time_point deadline = Clock::now() + 10s;
   while (!told() && Clock::now() < deadline)
   {
      std::this_thread::sleep_for(10ms);
   }
}

// The handshake time-outs in the trace: those traced, and those counted.
std::size_t TimeOutsTold(TraceRecorder& trace)
{
   std::size_t told = 0;
   for (const std::wstring& line : trace.Lines())
   {
      if (line.starts_with(L"Handshake time-out - "))
      {
         ++told;
      }
      else if (line.starts_with(L"... and "))
      {
         told += std::stoul(line.substr(8));
      }
   }
   return told;
}

TEST(ConnectionTimeouts, StalledHandshakesAreResetWhileAnEstablishedConnectionGoesOn)
{
   TraceRecorder trace;
   TimedAssembly fixture(1000ms, 0ms);

   Client established(fixture.Port(0), false);
   ASSERT_TRUE(established.Handshake());
   ASSERT_TRUE(Echoes(established, "before"));

   struct Row
   {
      Stall stall;
      int port;
   };
   const Row rows[] = {{Stall::Silent, 0},     {Stall::PartialHello, 0},
                       {Stall::WholeHello, 0}, {Stall::AfterServerHello, 0},
                       {Stall::Silent, 1},     {Stall::AfterServerHello, 1}};
   std::vector<std::unique_ptr<StalledClient>> stalled;
   for (const Row& row : rows)
   {
      stalled.push_back(std::make_unique<StalledClient>(fixture.Port(row.port), row.stall));
      ASSERT_TRUE(stalled.back()->Ready()) << StallName(row.stall);
   }

   for (std::size_t i = 0; i < stalled.size(); ++i)
   {
      SCOPED_TRACE(std::string(StallName(rows[i].stall)) + " on port " +
                   std::to_string(rows[i].port));
      const std::optional<Clock::duration> ended = stalled[i]->WaitForEnd(20s);
      ASSERT_TRUE(ended.has_value());
      // Counted from the client's last step, which came after the accept.
      EXPECT_GE(*ended, 500ms);
      // A time-out line appears once, if at all: beyond a few a second they
      // are counted instead (Win32/TraceLimit.h).
      EXPECT_LE(trace.Count(L"Handshake time-out - " + Wide(stalled[i]->Peer())), 1);
   }
   // Every time-out was traced or counted.
   std::size_t told = 0;
   TracedSoon(
       [&]
       {
          Velmora::Win32::FlushTraceLimits();
          told = TimeOutsTold(trace);
          return told >= std::size(rows);
       });
   EXPECT_EQ(told, std::size(rows));

   // Older than the time-out by now, and never counted as handshaking.
   EXPECT_TRUE(Echoes(established, "after"));
   EXPECT_EQ(fixture.timer().GetClosedCount(), std::size(rows));

   stalled.clear();
   fixture.ShutDownAndExpectNothingLeft();
}

TEST(ConnectionTimeouts, IdleConnectionsAreResetWhileOneThatKeepsSendingStays)
{
   TraceRecorder trace;
   TimedAssembly fixture(30s, 1000ms);

   // What each idle client sends after its first echo, before it falls
   // silent: nothing, a length field alone, part of a message.
   const std::string tails[] = {"", Header(10), Framed("hello").substr(0, 6)};
   std::vector<std::unique_ptr<Client>> idle;
   std::vector<std::string> peers;
   for (const std::string& tail : tails)
   {
      idle.push_back(std::make_unique<Client>(fixture.Port(0), false));
      ASSERT_TRUE(idle.back()->Handshake());
      ASSERT_TRUE(Echoes(*idle.back(), "first"));
      if (!tail.empty())
      {
         ASSERT_TRUE(idle.back()->Send(tail));
      }
   }
   // Still in its handshake: the idle time-out does not apply to it.
   StalledClient handshaking(fixture.Port(0), Stall::WholeHello);
   ASSERT_TRUE(handshaking.Ready());

   std::atomic<int> ended{0};
   std::vector<std::thread> readers;
   std::vector<char> endedInTime(idle.size(), 0);
   for (std::size_t i = 0; i < idle.size(); ++i)
   {
      readers.emplace_back(
          [&, i]
          {
             std::string rest;
             endedInTime[i] = idle[i]->ReceiveToEnd(rest) && rest.empty();
             ++ended;
          });
   }

   // Sends more often than the time-out for well over twice its length,
   // and until every idle client has been reset.
   Client busy(fixture.Port(0), false);
   ASSERT_TRUE(busy.Handshake());
   const auto start = Clock::now();
   int rounds = 0;
   while ((Clock::now() - start < 2500ms || ended.load() < static_cast<int>(idle.size())) &&
          Clock::now() - start < 20s)
   {
      if (!Echoes(busy, "round " + std::to_string(rounds++)))
      {
         // The readers still end, at their read time-out at the latest.
         ADD_FAILURE() << "the busy client lost its echo in round " << rounds;
         break;
      }
      std::this_thread::sleep_for(200ms);
   }
   for (std::thread& reader : readers)
   {
      reader.join();
   }

   for (std::size_t i = 0; i < idle.size(); ++i)
   {
      EXPECT_TRUE(endedInTime[i]) << "idle client " << i;
   }
   EXPECT_TRUE(Echoes(busy, "still here"));
   EXPECT_FALSE(handshaking.WaitForEnd(0ms).has_value());
   EXPECT_EQ(trace.Count(L"Idle time-out - " + Wide(handshaking.Peer())), 0);
   int idleLines = 0;
   TracedSoon(
       [&]
       {
          idleLines = 0;
          for (const std::wstring& line : trace.Lines())
          {
             idleLines += line.starts_with(L"Idle time-out - 127.0.0.1:") ? 1 : 0;
          }
          return idleLines >= static_cast<int>(idle.size());
       });
   EXPECT_EQ(idleLines, static_cast<int>(idle.size()));
   EXPECT_EQ(fixture.timer().GetClosedCount(), idle.size());

   idle.clear();
   fixture.ShutDownAndExpectNothingLeft();
}

// Handshakes, echoes, stalls and closes from several threads racing the
// timer's passes with time-outs so short that many connections are reset in
// the middle of something: every connection ends and every reference comes
// back (ThreadSanitizer watches the timer, the I/O threads and the accept
// thread meet).
TEST(ConnectionTimeouts, ConnectionsResetInTheMiddleOfAnythingAllComeBack)
{
   TimedAssembly fixture(60ms, 40ms);
   std::vector<std::thread> threads;
   std::atomic<int> finished{0};
   for (int t = 0; t < 4; ++t)
   {
      threads.emplace_back(
          [&, t]
          {
             std::mt19937 random(static_cast<unsigned>(t));
             for (int i = 0; i < 12; ++i)
             {
                const int port = static_cast<int>(random() % 2);
                if (random() % 3 == 0)
                {
                   StalledClient stalled(fixture.Port(port), static_cast<Stall>(random() % 4));
                   stalled.WaitForEnd(std::chrono::milliseconds(random() % 100));
                }
                else
                {
                   Client client(fixture.Port(port), port == 1);
                   if (client.Handshake())
                   {
                      for (int m = 0; m < 3 && Echoes(client, "race"); ++m)
                      {
                         std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
                      }
                   }
                }
             }
             ++finished;
          });
   }
   for (std::thread& thread : threads)
   {
      thread.join();
   }
   EXPECT_EQ(finished.load(), 4);
   EXPECT_GT(fixture.timer().GetClosedCount(), 0u);
   fixture.ShutDownAndExpectNothingLeft();
}

} // namespace
