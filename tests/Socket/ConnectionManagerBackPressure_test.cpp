#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Socket/IOPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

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
using Fixture::WriteAll;

constexpr std::uint32_t kBound = 4096;

// Reads what arrives and asks for the next read, as an application does.
class ReadingManager : public RecordingManager
{
public:
   using RecordingManager::RecordingManager;

   std::string received;
   bool mayHoldBack = true;

   bool MayHoldBackRead(CAsyncSocket*) override { return mayHoldBack; }

   void ReadCompleted(CAsyncSocket* socket, CBuffer* buffer) override
   {
      received.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
      socket->Read();
   }
};

// The engine driven packet by packet on the test thread, with a manager
// whose bound is kBound.
class BackPressureTest : public ::testing::Test
{
protected:
   BackPressureTest() : manager(pool, parts.sockets, parts.buffers, false, kBound)
   {
      pair = MakeLoopbackPair();
      socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
   }

   ~BackPressureTest() override
   {
      if (socket != nullptr)
      {
         socket->Release();
         pool.PumpUntilQuiet(50);
      }
   }

   // Handles packets until `done` holds; false if the queue went quiet first.
   bool PumpUntil(const std::function<bool()>& done)
   {
      while (!done())
      {
         if (pool.PumpOne(5000) == 0)
         {
            return false;
         }
      }
      return true;
   }

   // The read request is handled; a receive is then posted, or held back.
   void RequestRead()
   {
      socket->Read();
      ASSERT_EQ(pool.PumpOne(), static_cast<std::uint32_t>(OpReadRequest));
   }

   EngineParts parts;
   ManualIOPool pool;
   ReadingManager manager;
   LoopbackPair pair;
   CAsyncSocket* socket = nullptr;
};

TEST_F(BackPressureTest, AReceiveWaitsUntilWhatTheApplicationHoldsDrainsBelowHalfTheBound)
{
   socket->AddPendingBytes(kBound);
   RequestRead();
   EXPECT_TRUE(socket->IsReadHeldBack());

   // The peer's data stays in the kernel: no receive is posted.
   WriteAll(*pair.peer, "held");
   EXPECT_EQ(pool.PumpOne(200), 0u);

   // Still at half the bound: held.
   socket->RemovePendingBytes(kBound / 2);
   EXPECT_TRUE(socket->IsReadHeldBack());
   EXPECT_EQ(pool.PumpOne(200), 0u);

   // Below half: the receive is posted again and reads what waited.
   socket->RemovePendingBytes(1);
   EXPECT_FALSE(socket->IsReadHeldBack());
   ASSERT_TRUE(PumpUntil([&] { return manager.received == "held"; })) << manager.received;
   socket->RemovePendingBytes(kBound / 2 - 1);
   EXPECT_EQ(socket->GetPendingBytes(), 0);
}

TEST_F(BackPressureTest, UnsentOutputHoldsTheReceiveBackUntilItsSendsComplete)
{
   // Queued, not yet sent: every request counts until its send completes.
   const std::string output(2 * kBound, 'o');
   socket->Write(output.data(), static_cast<std::uint32_t>(output.size()));
   EXPECT_EQ(socket->GetPendingBytes(), static_cast<std::int64_t>(output.size()));
   socket->Read();
   WriteAll(*pair.peer, "after the sends");

   // The read request is behind the write requests; their sends complete
   // after it has been held back, and the last completions resume it.
   ASSERT_TRUE(PumpUntil([&] { return manager.received == "after the sends"; }))
       << manager.received;
   EXPECT_EQ(socket->GetPendingBytes(), 0);
   EXPECT_EQ(Fixture::ReadExactly(*pair.peer, output.size()), output);
   EXPECT_TRUE(manager.Errors().empty());
}

TEST_F(BackPressureTest, AManagerThatRefusesTheHoldKeepsReading)
{
   manager.mayHoldBack = false;
   socket->AddPendingBytes(kBound);
   RequestRead();
   EXPECT_FALSE(socket->IsReadHeldBack());
   WriteAll(*pair.peer, "read anyway");
   ASSERT_TRUE(PumpUntil([&] { return manager.received == "read anyway"; }));
   socket->RemovePendingBytes(kBound);
}

TEST(BackPressureUnbounded, WithoutABoundNothingIsEverHeldBack)
{
   EngineParts parts;
   ManualIOPool pool;
   ReadingManager manager(pool, parts.sockets, parts.buffers, false);
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
   socket->AddPendingBytes(1u << 30);
   socket->Read();
   ASSERT_EQ(pool.PumpOne(), static_cast<std::uint32_t>(OpReadRequest));
   EXPECT_FALSE(socket->IsReadHeldBack());
   WriteAll(*pair.peer, "x");
   ASSERT_EQ(pool.PumpOne(), static_cast<std::uint32_t>(OpReadCompleted));
   EXPECT_EQ(manager.received, "x");
   socket->RemovePendingBytes(1u << 30);
   socket->Release();
   pool.PumpUntilQuiet(50);
}

// However a held-back connection ends, it closes and every reference (the
// held receive's buffer too) comes back.
TEST_F(BackPressureTest, AHeldBackConnectionStillClosesAndGivesEverythingBack)
{
   struct Case
   {
      const char* name;
      std::function<void(CAsyncSocket*)> end;
      const char* peerSees;
   };
   const Case cases[] = {
       {"last reference", [](CAsyncSocket* s) { s->Release(); }, "error 10054"},
       {"abortive close then last reference",
        [](CAsyncSocket* s)
        {
           s->AbortiveClose();
           s->Release();
        },
        "error 10054"},
       {"shutdown then last reference",
        [](CAsyncSocket* s)
        {
           s->ShutdownConnection();
           s->Release();
        },
        "eof"},
   };
   // The fixture's own connection is not used by the cases.
   socket->Release();
   pool.PumpUntilQuiet(50);
   socket = nullptr;

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      LoopbackPair connection = MakeLoopbackPair();
      CAsyncSocket* held = manager.AllocateSocket(connection.accepted);
      held->SetAccepted();
      // Pending bytes that never drain: the application never gives them up.
      held->AddPendingBytes(kBound);
      held->Read();
      ASSERT_EQ(pool.PumpOne(), static_cast<std::uint32_t>(OpReadRequest));
      ASSERT_TRUE(held->IsReadHeldBack());

      const int released = manager.released.Value();
      c.end(held);
      pool.PumpUntilQuiet(50);
      EXPECT_EQ(manager.released.Value(), released + 1);
      EXPECT_EQ(parts.buffers.DebugString(), L"");
      EXPECT_EQ(parts.sockets.DebugString(), L"");
      EXPECT_EQ(PeerOutcome(*connection.peer), c.peerSees);
   }
}

// Holding back and draining race on several threads: a receive is never
// lost (every byte the peer sends is read) and never posted twice.
TEST(BackPressureConcurrency, DrainsRacingHoldsNeverLoseTheReceive)
{
   constexpr std::size_t kBytes = 64 * 1024;

   class CountingManager : public RecordingManager
   {
   public:
      using RecordingManager::RecordingManager;
      std::atomic<std::size_t> received{0};
      Fixture::Counter reads;
      void ReadCompleted(CAsyncSocket* socket, CBuffer* buffer) override
      {
         received += buffer->GetUsed();
         reads.Add();
         socket->Read();
      }
   };

   EngineParts parts;
   CIOPool ioPool(4);
   CountingManager manager(ioPool, parts.sockets, parts.buffers, false, kBound);
   ioPool.Start();
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
   socket->SetAccepted();
   socket->Read();

   std::atomic<bool> stop{false};
   std::thread flapping(
       [&]
       {
          // The application's count swings across the bound and back.
          while (!stop.load())
          {
             socket->AddPendingBytes(kBound);
             std::this_thread::yield();
             socket->RemovePendingBytes(kBound);
          }
       });

   const std::string chunk(1024, 'c');
   for (std::size_t sent = 0; sent < kBytes; sent += chunk.size())
   {
      WriteAll(*pair.peer, chunk);
   }
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (manager.received.load() < kBytes && std::chrono::steady_clock::now() < deadline)
   {
      manager.reads.WaitFor(manager.reads.Value() + 1, std::chrono::milliseconds(100));
   }
   stop = true;
   flapping.join();
   EXPECT_EQ(manager.received.load(), kBytes);
   EXPECT_EQ(socket->GetPendingBytes(), 0);

   // The receive posted last holds a reference of its own.
   socket->AbortiveClose();
   socket->Release();
   EXPECT_TRUE(manager.released.WaitFor(1));
   ioPool.Stop();
   EXPECT_EQ(parts.buffers.DebugString(), L"");
}

} // namespace
} // namespace Velmora::Socket
