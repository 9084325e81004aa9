#include <server/ThreadPool.h>

#include <server/WorkerThread.h>

#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Platform/Sync/NativeThread.h>
#include <Platform/System/DebuggerChannel.h>
#include <Platform/System/Error.h>
#include <Socket/AsyncSocket.h>
#include <Socket/AsyncSocketManager.h>
#include <Socket/Buffer.h>
#include <Socket/InOrderBufferList.h>
#include <Socket/Socket.h>
#include <Win32/Exception.h>
#include <Win32/NamedIndex.h>
#include <Win32/SharedCriticalSection.h>
#include <Win32/Utils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Kelvane
{
namespace
{

using namespace std::chrono_literals;
using Socket::CAsyncSocket;
using Socket::CBuffer;

constexpr std::uint32_t kNever = 600000;

// A counter the test thread waits on.
class Counter
{
public:
   void Add()
   {
      {
         std::lock_guard<std::mutex> lock(m_mutex);
         ++m_value;
      }
      m_changed.notify_all();
   }
   int Value() const
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_value;
   }
   bool WaitFor(int target, std::chrono::milliseconds limit = 20s) const
   {
      std::unique_lock<std::mutex> lock(m_mutex);
      return m_changed.wait_for(lock, limit, [&] { return m_value >= target; });
   }

private:
   mutable std::mutex m_mutex;
   mutable std::condition_variable m_changed;
   int m_value = 0;
};

// The echo pool with its item notifications counted.
class CountingPool : public CThreadPool
{
public:
   using CThreadPool::CThreadPool;

   Counter processed;

private:
   void OnProcessingStopped() override { processed.Add(); }
};

// The manager the sockets of these tests are attached to: it records every
// write the workers make (one entry per call) instead of sending, and plays
// the echo server's part in closing and releasing a connection.
class RecordingManager : public Socket::IAsyncSocketManager
{
public:
   struct RecordedWrite
   {
      const CAsyncSocket* socket;
      std::string bytes;
      std::uint32_t thread;
   };

   RecordingManager(CThreadPool& pool, Socket::CAsyncSocketAllocator& allocator)
       : m_pool(pool), m_allocator(allocator)
   {
   }

   std::vector<RecordedWrite> Writes() const
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_writes;
   }

   // Everything written to `socket`, in order.
   std::string Stream(const CAsyncSocket* socket) const
   {
      std::string stream;
      for (const auto& write : Writes())
      {
         if (write.socket == socket)
         {
            stream += write.bytes;
         }
      }
      return stream;
   }

   // The first write waits for this event once it has been counted in
   // `writesEntered`.
   Win32::CManualResetEvent* holdFirstWrite = nullptr;
   // The write with this number (from 1) throws.
   int failWrite = 0;

   Counter writes;
   Counter writesEntered;
   Counter closing;
   Counter closed;
   Counter released;
   Counter shutdowns;

   void OnError(CAsyncSocket*, const std::wstring&) override {}
   void HandleOperation(CAsyncSocket*, CBuffer*, std::uint32_t, std::uint32_t) override {}
   void OnOutgoingConnectionEstablished(CAsyncSocket*, const Socket::InternetAddress&,
                                        std::uintptr_t) override
   {
   }
   void OnConnectionClientClose(CAsyncSocket*) override {}
   void OnConnectionReset(CAsyncSocket*, std::uint32_t) override {}
   // As the echo server: the pool closes the connection.
   bool OnConnectionClosing(CAsyncSocket* socket) override
   {
      closing.Add();
      m_pool.DispatchConnectionClosing(socket);
      return true;
   }
   void OnConnectionClosed(CAsyncSocket*) override { closed.Add(); }
   void OnSocketReleased(CAsyncSocket* socket) override { m_pool.OnSocketReleased(socket); }
   void OnConnectionError(Socket::ConnectionErrorSource, CAsyncSocket*, CBuffer*,
                          std::uint32_t) override
   {
   }
   void ReleaseSocket(CAsyncSocket* socket) override
   {
      OnSocketReleased(socket);
      m_allocator.Release(socket);
      released.Add();
   }
   bool AllowShutdown(CAsyncSocket*, Socket::ShutdownHow how) override
   {
      if (how == Socket::ShutdownBoth)
      {
         shutdowns.Add();
      }
      return true;
   }
   bool AllowClose(CAsyncSocket*) override { return true; }
   void Read(CAsyncSocket*, CBuffer*) override {}
   void Write(CAsyncSocket*, CBuffer*) override {}
   void Write(CAsyncSocket* socket, const char* data, std::uint32_t length) override
   {
      int number = 0;
      {
         std::lock_guard<std::mutex> lock(m_mutex);
         number = ++m_writeCalls;
      }
      if (number == 1 && holdFirstWrite)
      {
         writesEntered.Add();
         holdFirstWrite->Wait();
      }
      if (number == failWrite)
      {
         socket->WriteCompleted();
         throw Win32::CException(L"RecordingManager::Write()", L"the wire broke");
      }
      {
         std::lock_guard<std::mutex> lock(m_mutex);
         m_writes.push_back({socket, std::string(data, length), Platform::CurrentThreadId()});
      }
      socket->WriteCompleted();
      writes.Add();
   }

private:
   CThreadPool& m_pool;
   Socket::CAsyncSocketAllocator& m_allocator;
   mutable std::mutex m_mutex;
   std::vector<RecordedWrite> m_writes;
   int m_writeCalls = 0;
};

// A connected loopback pair: the peer stays with the test, the accepted end
// goes to a socket of the engine.
struct Connection
{
   std::unique_ptr<Socket::CSocket> peer;
   CAsyncSocket* socket = nullptr;
};

class EchoPoolTest : public ::testing::Test
{
protected:
   EchoPoolTest()
       : pool(locks, registry, 2, 2, 4, 2, kNever, 100, 1000),
         sockets(locks, 10, static_cast<std::uint32_t>(registry.Lock()), true),
         manager(pool, sockets)
   {
      Win32::SetLogFileName("/dev/null");
      pool.Start();
   }

   ~EchoPoolTest() override
   {
      // Every test gives its sockets back; their closes go through the pool,
      // which gives back what is still queued when it shuts down.
      EXPECT_TRUE(manager.released.WaitFor(static_cast<int>(connections.size())));
      pool.WaitForShutdownToComplete();
      for (auto& connection : connections)
      {
         connection.peer.reset();
      }
   }

   // A new accepted connection with the pool's list, as the echo server
   // makes it. The test holds the socket's one reference.
   Connection& Connect()
   {
      Socket::CSocket listener(Platform::CreateStreamSocket());
      listener.Bind(Socket::InternetAddress(Platform::ParseDottedAddress("127.0.0.1"), 0));
      listener.Listen(1);
      Platform::SocketAddressIPv4 address;
      std::uint32_t length = sizeof address;
      listener.GetSockName(&address, &length);

      Connection connection;
      connection.peer = std::make_unique<Socket::CSocket>(Platform::CreateStreamSocket());
      connection.peer->Connect(&address, length);
      const Platform::SocketHandle accepted =
          Platform::Accept(listener.GetSocket(), nullptr, nullptr);
      connection.socket = sockets.Allocate(manager, accepted);
      connection.socket->SetAccepted();
      pool.OnConnectionEstablished(connection.socket, nullptr, nullptr);
      connections.push_back(std::move(connection));
      return connections.back();
   }

   // A framed message (4-byte big-endian payload length, then the payload)
   // numbered `sequence`, with the caller's one reference.
   CBuffer* Message(std::uint32_t sequence, const std::string& payload)
   {
      CBuffer* buffer = buffers.Allocate();
      const auto size = static_cast<std::uint32_t>(payload.size());
      const std::uint8_t header[4] = {
          static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
      buffer->AddData(header, 4);
      buffer->AddData(reinterpret_cast<const std::uint8_t*>(payload.data()), size);
      buffer->SetSequenceNumber(sequence);
      return buffer;
   }

   static std::string Bytes(const CBuffer* buffer)
   {
      return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
   }

   // Dispatches the message and drops the test's own reference to it.
   void Dispatch(CAsyncSocket* socket, CBuffer* message)
   {
      pool.DispatchMessageReady(socket, message);
      message->Release();
   }

   std::string Trace() const { return capture.Text(); }

   Platform::DebuggerCapture capture;
   Win32::CSharedCriticalSection locks{47, 37};
   Win32::CNamedIndex registry;
   CountingPool pool;
   Socket::CAsyncSocketAllocator sockets;
   Socket::CBufferAllocator buffers{1024, 10};
   RecordingManager manager;
   std::vector<Connection> connections;
};

TEST_F(EchoPoolTest, RegistersItsSlotOnceAndKeepsTheListOnTheSocketsOwnLock)
{
   EXPECT_EQ(registry.Find(L"CThreadPool::PerConnectionDataIndex"), 0u);
   EXPECT_EQ(pool.GetPerConnectionDataIndex(), 0u);

   Win32::CNamedIndex other;
   other.Add(L"CThreadPool::PerConnectionDataIndex");
   try
   {
      CThreadPool second(locks, other, 1, 1, 1, 1, kNever, 100, 100);
      FAIL() << "a second registration succeeded";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Message(), L"Named index \"CThreadPool::PerConnectionDataIndex\" already exists");
   }

   Connection& connection = Connect();
   Socket::CInOrderBufferList* list = pool.GetPerConnectionData(connection.socket);
   ASSERT_NE(list, nullptr);
   // The list's lock is the one the socket took for its own address.
   EXPECT_EQ(&locks.GetCriticalSection(reinterpret_cast<std::uintptr_t>(connection.socket)),
             &connection.socket->GetLock());
   connection.socket->Release();
   ASSERT_TRUE(manager.released.WaitFor(1));
   EXPECT_EQ(connection.socket->GetUserData(pool.GetPerConnectionDataIndex()), nullptr);
}

TEST_F(EchoPoolTest, EchoesEachMessageInThreeWritesAfterItsDump)
{
   struct Case
   {
      std::size_t payload;
      std::vector<std::size_t> parts;
   };
   const Case cases[] = {{5, {3, 3, 3}}, {0, {1, 1, 2}}, {1020, {341, 341, 342}}};

   Connection& connection = Connect();
   std::vector<std::string> sent;
   std::uint32_t sequence = 0;
   for (const Case& c : cases)
   {
      std::string payload(c.payload, '\0');
      for (std::size_t i = 0; i < payload.size(); ++i)
      {
         payload[i] = static_cast<char>('a' + i % 26);
      }
      CBuffer* message = Message(sequence++, payload);
      sent.push_back(Bytes(message));
      Dispatch(connection.socket, message);
   }
   ASSERT_TRUE(manager.writes.WaitFor(9));

   const auto writes = manager.Writes();
   ASSERT_EQ(writes.size(), 9u);
   std::size_t next = 0;
   for (std::size_t m = 0; m < std::size(cases); ++m)
   {
      std::string echoed;
      for (std::size_t part : cases[m].parts)
      {
         EXPECT_EQ(writes[next].bytes.size(), part) << "message " << m;
         echoed += writes[next++].bytes;
      }
      EXPECT_EQ(echoed, sent[m]);
   }

   const std::string nine = sent[0];
   const std::wstring dump =
       Win32::DumpData(reinterpret_cast<const std::uint8_t*>(nine.data()), 9, 40);
   EXPECT_NE(Trace().find(": " + Win32::ToNarrowString(dump) + "\n"), std::string::npos) << Trace();
   connection.socket->Release();
}

TEST_F(EchoPoolTest, MessagesTakenOutOfOrderAreEchoedInOrder)
{
   Connection& connection = Connect();
   CBuffer* first = Message(0, "first");
   CBuffer* second = Message(1, "second");
   const std::string expected = Bytes(first) + Bytes(second);

   // The pool hands items over one at a time: message 1 is taken (and
   // parked) before message 0 is.
   Dispatch(connection.socket, second);
   ASSERT_TRUE(pool.processed.WaitFor(1));
   EXPECT_EQ(manager.writes.Value(), 0);
   Dispatch(connection.socket, first);
   ASSERT_TRUE(manager.writes.WaitFor(6));
   EXPECT_EQ(manager.Stream(connection.socket), expected);
   connection.socket->Release();
}

TEST_F(EchoPoolTest, ALaterMessageWaitsForTheWorkerEchoingItsPredecessor)
{
   Win32::CManualResetEvent hold(false);
   manager.holdFirstWrite = &hold;
   Connection& connection = Connect();
   CBuffer* first = Message(0, "first message");
   CBuffer* second = Message(1, "the second one");
   const std::string expected = Bytes(first) + Bytes(second);

   Dispatch(connection.socket, first);
   ASSERT_TRUE(manager.writesEntered.WaitFor(1));
   // The other worker takes message 1 while message 0 is half written: it
   // parks it and returns without writing.
   Dispatch(connection.socket, second);
   ASSERT_TRUE(pool.processed.WaitFor(1));
   hold.Set();
   ASSERT_TRUE(manager.writes.WaitFor(6));

   const auto writes = manager.Writes();
   EXPECT_EQ(manager.Stream(connection.socket), expected);
   for (const auto& write : writes)
   {
      EXPECT_EQ(write.thread, writes[0].thread) << "writes of one connection interleaved";
   }
   connection.socket->Release();
}

TEST_F(EchoPoolTest, AMessageWhosePredecessorNeverComesIsReleasedWithTheSocket)
{
   Connection& connection = Connect();
   CBuffer* orphan = Message(1, "nobody before me");
   Dispatch(connection.socket, orphan);
   ASSERT_TRUE(pool.processed.WaitFor(1));
   EXPECT_EQ(manager.writes.Value(), 0);
   const std::wstring parked = orphan->DebugString();

   // The last reference: the close goes through the pool, then the release
   // deletes the list with the parked message.
   connection.socket->Release();
   ASSERT_TRUE(manager.released.WaitFor(1));
   EXPECT_NE(Trace().find(": ~CInOrderBufferList() - Releasing buffer: " +
                          Win32::ToNarrowString(parked) + "\n"),
             std::string::npos)
       << Trace();
   EXPECT_EQ(buffers.DebugString(), L"");
   EXPECT_EQ(sockets.DebugString(), L"");
}

TEST_F(EchoPoolTest, ConnectionClosingClosesGracefullyAndReleasesTheSocket)
{
   Connection& connection = Connect();
   connection.socket->Release();
   ASSERT_TRUE(manager.released.WaitFor(1));
   EXPECT_EQ(manager.closing.Value(), 1);
   EXPECT_EQ(manager.closed.Value(), 1);

   // A graceful close reaches the peer as the end of the stream, not a reset.
   connection.peer->SetReadTimeout(5000);
   char byte = 0;
   EXPECT_EQ(Platform::Receive(connection.peer->GetSocket(), &byte, 1), 0)
       << Platform::GetLastError();
}

TEST_F(EchoPoolTest, AnItemOfAnotherKindOnlyGivesBackItsReferences)
{
   Connection& connection = Connect();
   CBuffer* buffer = Message(0, "ignored");
   connection.socket->AddRef();
   buffer->AddRef();
   pool.Dispatch(reinterpret_cast<std::uintptr_t>(connection.socket), 7, buffer);
   ASSERT_TRUE(pool.processed.WaitFor(1));
   EXPECT_EQ(manager.writes.Value(), 0);
   EXPECT_NE(buffers.DebugString().find(L" Ref: 1 "), std::wstring::npos);
   EXPECT_NE(connection.socket->DebugString().find(L" Ref: 1 "), std::wstring::npos);
   buffer->Release();
   connection.socket->Release();
}

TEST_F(EchoPoolTest, AMessageItemWithoutABufferIsRefusedAndKeepsNoReference)
{
   Connection& connection = Connect();
   try
   {
      pool.DispatchMessageReady(connection.socket, nullptr);
      FAIL() << "no exception";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CThreadPool::DoDispatch()");
      EXPECT_EQ(e.Message(),
                L"Unexpected: Only the ConnectionClosing event can have a null pBuffer");
   }
   EXPECT_NE(connection.socket->DebugString().find(L" Ref: 1 "), std::wstring::npos);
   connection.socket->Release();
}

TEST_F(EchoPoolTest, AFailedWriteIsTracedShutsTheConnectionDownAndStopsTheMessage)
{
   manager.failWrite = 2;
   Connection& connection = Connect();
   CBuffer* message = Message(0, "abcdefgh");
   const std::string bytes = Bytes(message);
   Dispatch(connection.socket, message);
   ASSERT_TRUE(pool.processed.WaitFor(1));

   EXPECT_NE(Trace().find(": Process - Exception - RecordingManager::Write() - the wire broke\n"),
             std::string::npos)
       << Trace();
   EXPECT_EQ(manager.Stream(connection.socket), bytes.substr(0, 4));
   EXPECT_EQ(manager.shutdowns.Value(), 1);
   // The item's references came back: only the test's remains.
   EXPECT_EQ(buffers.DebugString(), L"");
   EXPECT_NE(connection.socket->DebugString().find(L" Ref: 1 "), std::wstring::npos);
   connection.socket->Release();
   ASSERT_TRUE(manager.released.WaitFor(1));
}

TEST_F(EchoPoolTest, MessagesWaitingBehindAFailedEchoAreGivenUpNotLeftInTheList)
{
   manager.failWrite = 1;
   Connection& connection = Connect();
   // Messages 1 and 2 wait for message 0, whose first write fails.
   Dispatch(connection.socket, Message(1, "behind"));
   Dispatch(connection.socket, Message(2, "further behind"));
   ASSERT_TRUE(pool.processed.WaitFor(2));
   EXPECT_EQ(connection.socket->GetPendingBytes(), 2 * CThreadPool::kPendingBytesPerMessage);
   Dispatch(connection.socket, Message(0, "fails"));
   ASSERT_TRUE(pool.processed.WaitFor(3));

   EXPECT_EQ(manager.writes.Value(), 0);
   EXPECT_EQ(manager.shutdowns.Value(), 1);
   // Every message left the list, so none counts toward the connection's
   // back-pressure bound any more, and none is left for the release.
   EXPECT_EQ(buffers.DebugString(), L"");
   EXPECT_EQ(connection.socket->GetPendingBytes(), 0);
   connection.socket->Release();
   ASSERT_TRUE(manager.released.WaitFor(1));
   EXPECT_EQ(Trace().find("~CInOrderBufferList() - Releasing buffer"), std::string::npos)
       << Trace();
}

// The list refuses a second message under a number already parked: the
// worker gives back the reference it took to park it, traces the refusal and
// shuts the connection down; the parked one goes with the socket.
TEST_F(EchoPoolTest, AMessageWhoseNumberIsAlreadyParkedIsRefusedAndKeepsNoReference)
{
   Connection& connection = Connect();
   Dispatch(connection.socket, Message(1, "parked"));
   ASSERT_TRUE(pool.processed.WaitFor(1));
   CBuffer* duplicate = Message(1, "the same number");
   pool.DispatchMessageReady(connection.socket, duplicate);
   ASSERT_TRUE(pool.processed.WaitFor(2));

   EXPECT_NE(Trace().find(": Process - Exception - CInOrderBufferList::AddBuffer() - Element "
                          "already in map!\n"),
             std::string::npos)
       << Trace();
   EXPECT_EQ(manager.writes.Value(), 0);
   EXPECT_EQ(manager.shutdowns.Value(), 1);
   // The test's is the duplicate's only reference left, so this is its last.
   duplicate->Release();
   connection.socket->Release();
   ASSERT_TRUE(manager.released.WaitFor(1));
   EXPECT_EQ(buffers.DebugString(), L"");
}

TEST_F(EchoPoolTest, AWriteToAClosedConnectionIsTracedAsASocketClosedException)
{
   Connection& connection = Connect();
   connection.socket->AbortiveClose();
   Dispatch(connection.socket, Message(0, "too late"));
   ASSERT_TRUE(pool.processed.WaitFor(1));
   EXPECT_NE(Trace().find(": Process - Exception - CAsyncSocket::Write() - Socket is closed: "),
             std::string::npos)
       << Trace();
   EXPECT_EQ(manager.writes.Value(), 0);
   connection.socket->Release();
   ASSERT_TRUE(manager.released.WaitFor(1));
}

TEST_F(EchoPoolTest, ItemsThatAreNeverProcessedGiveBackTheirReferences)
{
   // A pool that never has a worker (maximum 0): started, its thread waits in
   // the hand-over of the first item and leaves the rest queued.
   enum Ending
   {
      ShutDownThenDestroyed,
      DestroyedWhileRunning,
      DestroyedNeverStarted
   };
   for (const Ending ending : {ShutDownThenDestroyed, DestroyedWhileRunning, DestroyedNeverStarted})
   {
      SCOPED_TRACE(static_cast<int>(ending));
      Connection& connection = Connect();
      Win32::CNamedIndex otherRegistry;
      {
         CThreadPool idle(locks, otherRegistry, 0, 0, 0, 0, kNever, 20, 20);
         if (ending != DestroyedNeverStarted)
         {
            idle.Start();
         }
         for (std::uint32_t sequence = 0; sequence < 3; ++sequence)
         {
            CBuffer* message = Message(sequence, "never echoed");
            idle.DispatchMessageReady(connection.socket, message);
            message->Release();
         }
         if (ending == ShutDownThenDestroyed)
         {
            // Given back by the time the pool thread has ended.
            idle.WaitForShutdownToComplete();
            EXPECT_EQ(buffers.DebugString(), L"");
            EXPECT_NE(connection.socket->DebugString().find(L" Ref: 1 "), std::wstring::npos);
         }
      }
      EXPECT_EQ(manager.writes.Value(), 0);
      EXPECT_EQ(buffers.DebugString(), L"");
      EXPECT_NE(connection.socket->DebugString().find(L" Ref: 1 "), std::wstring::npos)
          << Win32::ToNarrowString(connection.socket->DebugString());
      connection.socket->Release();
   }
   ASSERT_TRUE(manager.released.WaitFor(3));
   EXPECT_EQ(sockets.DebugString(), L"");
}

TEST_F(EchoPoolTest, TheLastReferenceOfADiscardedItemClosesTheConnection)
{
   Connection& connection = Connect();
   Win32::CNamedIndex otherRegistry;
   {
      CThreadPool idle(locks, otherRegistry, 0, 0, 0, 0, kNever, 20, 20);
      CBuffer* message = Message(0, "never echoed");
      idle.DispatchMessageReady(connection.socket, message);
      message->Release();
      // Only the item holds the connection now.
      connection.socket->Release();
      EXPECT_EQ(manager.closing.Value(), 0);
   }
   // The closing goes to the server's pool, which closes and releases it.
   ASSERT_TRUE(manager.released.WaitFor(1));
   EXPECT_EQ(manager.closing.Value(), 1);
   EXPECT_EQ(buffers.DebugString(), L"");
   EXPECT_EQ(sockets.DebugString(), L"");
}

TEST_F(EchoPoolTest, ManyConnectionsWithShuffledMessagesFromSeveralThreads)
{
   constexpr int kConnections = 4;
   constexpr std::uint32_t kMessages = 60;
   std::vector<CAsyncSocket*> socketsInUse;
   std::vector<std::string> expected(kConnections);
   std::vector<std::vector<CBuffer*>> messages(kConnections);
   for (int c = 0; c < kConnections; ++c)
   {
      socketsInUse.push_back(Connect().socket);
      for (std::uint32_t m = 0; m < kMessages; ++m)
      {
         CBuffer* message = Message(
             m, std::string(1 + (m * 7 + c) % 50, static_cast<char>('A' + c)) + std::to_string(m));
         expected[c] += Bytes(message);
         messages[c].push_back(message);
      }
      std::shuffle(messages[c].begin(), messages[c].end(), std::mt19937(c));
   }

   std::vector<std::thread> producers;
   for (int c = 0; c < kConnections; ++c)
   {
      producers.emplace_back(
          [&, c]
          {
             for (CBuffer* message : messages[c])
             {
                Dispatch(socketsInUse[c], message);
             }
          });
   }
   for (auto& producer : producers)
   {
      producer.join();
   }
   ASSERT_TRUE(manager.writes.WaitFor(3 * kConnections * kMessages, 60s));
   // The last write is seen before its worker has given the message back.
   ASSERT_TRUE(pool.processed.WaitFor(kConnections * kMessages, 60s));
   for (int c = 0; c < kConnections; ++c)
   {
      EXPECT_EQ(manager.Stream(socketsInUse[c]), expected[c]) << "connection " << c;
      socketsInUse[c]->Release();
   }
   ASSERT_TRUE(manager.released.WaitFor(kConnections));
   EXPECT_EQ(buffers.DebugString(), L"");
}

} // namespace
} // namespace Velmora::Kelvane
