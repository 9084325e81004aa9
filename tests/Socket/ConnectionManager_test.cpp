/*
 * Runs the connection manager's read, write, connect and release paths over loopback connections
 * and checks which hooks run, in what order, and that buffers and sockets come back to their
 * allocators. Most tests queue packets in a ManualIOPool, where they wait until the test thread
 * handles them, so a test can count the packets and choose their order. The two concurrency tests
 * run real I/O threads instead and check the outcome after the threads have been joined. A test
 * owns the socket reference it gets from AllocateSocket or Connect and has to release it; an
 * allocator's empty DebugString is the sign that nothing is outstanding.
 */
#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Platform/IO/TcpOptions.h>
#include <Socket/IOPool.h>
#include <Win32/Event.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <linux/tcp.h>
#include <netinet/in.h>

namespace Velmora::Socket
{
namespace
{

using Fixture::BoundPort;
using Fixture::EngineParts;
using Fixture::LoopbackAddress;
using Fixture::LoopbackPair;
using Fixture::MakeLoopbackPair;
using Fixture::ManualIOPool;
using Fixture::PeerOutcome;
using Fixture::ReadExactly;
using Fixture::RecordingManager;
using Fixture::WriteAll;

std::string Text(CBuffer* buffer)
{
   // The length comes from GetUsed because the tests add their text without a terminating zero.
   return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
}

// Records what reaches the filter and completion hooks.
class HookManager : public RecordingManager
{
public:
   using RecordingManager::RecordingManager;

   // What FilterReadRequest answers; false ends a read before any packet is queued.
   bool readRequestResult = true;
   std::function<void(CAsyncSocket*, CBuffer*)> onRead;

   // Filled inside Write, on the calling thread, so a test can check it before it handles a
   // packet. The sequence number is already assigned when the filter sees the buffer.
   std::vector<std::pair<std::uint32_t, std::uint32_t>> writeRequests; // (used, sequence)
   std::vector<std::string> reads;
   int readFilterCalls = 0;
   int writeCompletions = 0;

   bool FilterReadRequest(CAsyncSocket*, CBuffer*&) override { return readRequestResult; }
   bool FilterReadCompleted(CAsyncSocket*, CBuffer*&) override
   {
      // Counts empty receives too: the filter is asked about them although ReadCompleted is not
      // called for them.
      ++readFilterCalls;
      return true;
   }
   bool FilterWriteRequest(CAsyncSocket*, CBuffer*& buffer) override
   {
      writeRequests.emplace_back(buffer->GetUsed(), buffer->GetSequenceNumber());
      return true;
   }
   void ReadCompleted(CAsyncSocket* socket, CBuffer* buffer) override
   {
      reads.push_back(Text(buffer));
      // The text is recorded first, so a read whose onRead throws still appears in reads.
      if (onRead)
      {
         onRead(socket, buffer);
      }
   }
   std::function<void()> onWriteCompleted;

   void WriteCompleted(CAsyncSocket* socket, CBuffer* buffer) override
   {
      ++writeCompletions;
      // Runs after the count and before the base class. When it throws, the completion is counted
      // but the base class's own handling, which reports a short write, is skipped.
      if (onWriteCompleted)
      {
         onWriteCompleted();
      }
      RecordingManager::WriteCompleted(socket, buffer);
   }
};

class ConnectionManagerTest : public ::testing::Test
{
protected:
   // The default argument lets TEST_F construct the fixture plainly, while a derived fixture can
   // switch zero-byte reads on.
   explicit ConnectionManagerTest(bool zeroByteReads = false)
       : manager(pool, parts.sockets, parts.buffers, zeroByteReads)
   {
      pair = MakeLoopbackPair();
      socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
   }

   ~ConnectionManagerTest() override
   {
      if (socket != nullptr)
      {
         // Giving up the last reference can finish operations that are still posted. Their packets
         // are handled here, while the manager and the pool still exist. A test that has released
         // the socket itself must set it to null first.
         socket->Release();
         pool.PumpUntilQuiet(50);
      }
   }

   // Handles exactly `count` packets, each expected within the time-out.
   void Pump(int count)
   {
      for (int i = 0; i < count; ++i)
      {
         // PumpOne returns 0 when no packet comes in time. The assertion leaves only Pump, not the
         // calling test, so the later checks of that test still run.
         ASSERT_NE(pool.PumpOne(10000), 0u) << "packet " << i << " of " << count;
      }
   }

   // Everything has been given back except the test's own socket reference.
   void ExpectOnlyTheTestsReference()
   {
      EXPECT_EQ(parts.buffers.DebugString(), L"");
      // The spaces around the text matter: without the last one, a count such as 12 would match as
      // well.
      EXPECT_NE(socket->DebugString().find(L" Ref: 1 "), std::wstring::npos)
          << std::string(socket->DebugString().begin(), socket->DebugString().end());
   }

   // The manager is built on the parts and the pool, so they are declared before it and destroyed
   // after it.
   EngineParts parts;
   ManualIOPool pool;
   HookManager manager;
   LoopbackPair pair;
   CAsyncSocket* socket = nullptr;
};

TEST_F(ConnectionManagerTest, LongWritesAreSplitIntoBuffersWithConsecutiveNumbers)
{
   std::string data(2500, '\0');
   for (std::size_t i = 0; i < data.size(); ++i)
   {
      // 1024 is not a multiple of 26, so the second buffer starts with 'k' (1024 % 26 = 10) and
      // buffers sent in the wrong order would change the text.
      data[i] = static_cast<char>('a' + i % 26);
   }
   socket->Write(data.data(), static_cast<std::uint32_t>(data.size()));
   // An empty write is not dropped: it takes a buffer and a sequence number, and it completes like
   // the others.
   socket->Write("", 0);

   using Request = std::pair<std::uint32_t, std::uint32_t>;
   // 2500 bytes fill two buffers of 1024 and leave 452 for a third; the empty write follows as
   // number 3.
   EXPECT_EQ(manager.writeRequests, (std::vector<Request>{{1024, 0}, {1024, 1}, {452, 2}, {0, 3}}));
   Pump(8); // four requests, four sends
   EXPECT_EQ(ReadExactly(*pair.peer, data.size()), data);
   EXPECT_EQ(manager.writeCompletions, 4);
   EXPECT_TRUE(manager.Errors().empty());
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, WritesAreSentInSequenceOrderWhateverOrderTheyAreHandled)
{
   for (const char* text : {"first ", "second ", "third"})
   {
      CBuffer* buffer = parts.buffers.Allocate();
      buffer->AddData(text, static_cast<std::uint32_t>(std::strlen(text)));
      socket->Write(buffer);
      // The queued packet holds its own reference, so the test can give up the buffer before it is
      // sent.
      buffer->Release();
   }

   Platform::CompletionPacket requests[3];
   for (auto& request : requests)
   {
      // Take removes a packet from the queue without handling it, which lets the test handle the
      // three in an order of its own.
      ASSERT_TRUE(pool.Take(request));
   }
   // The I/O threads pick them up in the order 2, 0, 1.
   ManualIOPool::Handle(requests[2]);
   // Number 2 has been handled but has to wait for its predecessors. Handling 0 frees "first ",
   // and handling 1 frees "second " and, behind it, "third".
   ManualIOPool::Handle(requests[0]);
   ManualIOPool::Handle(requests[1]);
   Pump(3); // the sends

   // 6 + 7 + 5 bytes; a send made in the order of handling would have begun with "third".
   EXPECT_EQ(ReadExactly(*pair.peer, 18), "first second third");
   ExpectOnlyTheTestsReference();
}

// Writes posted before the first of them is sent leave in one segment: every send but the
// last says that more follows. A write posted alone is not held back. Counted on the sending
// socket (TCP_INFO); its peer never writes, so it sends nothing else.
TEST_F(ConnectionManagerTest, WritesPostedTogetherLeaveInOneSegmentAndOneAloneAtOnce)
{
   // Turns Nagle's algorithm off. With it on, the kernel could join or delay small writes by
   // itself, and the segment counts would say nothing about the manager.
   ASSERT_EQ(Platform::SetNoDelay(pair.accepted), 0u);
   const auto info = [&]
   {
      tcp_info result{};
      socklen_t length = sizeof result;
      // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(::getsockopt(pair.accepted, IPPROTO_TCP, TCP_INFO, &result, &length), 0);
      return result;
   };
   // The counter covers the whole life of the connection, so the checks below compare differences
   // from this value.
   const auto before = info().tcpi_segs_out;
   for (const char* text : {"one ", "two ", "three"})
   {
      socket->Write(text, static_cast<std::uint32_t>(std::strlen(text)));
   }
   // The three requests are ahead of the sends in the queue, so the first send already knows that
   // more follows.
   Pump(6); // three requests, three sends
   EXPECT_EQ(ReadExactly(*pair.peer, 13), "one two three");
   EXPECT_EQ(info().tcpi_segs_out - before, 1u);

   socket->Write("four", 4);
   Pump(2);
   // Checked before the peer reads: ReadExactly waits for the data, so a delayed segment would
   // arrive in the end and the delay would go unnoticed.
   EXPECT_EQ(info().tcpi_notsent_bytes, 0u) << "held back with nothing to follow";
   EXPECT_EQ(ReadExactly(*pair.peer, 4), "four");
   EXPECT_EQ(info().tcpi_segs_out - before, 2u);
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, AnEmptyReceiveReportsTheClientCloseOnce)
{
   // Ending the peer's sending side makes the receive complete with 0 bytes, which is how an
   // orderly close shows.
   pair.peer->Shutdown(Platform::kShutdownSend);
   socket->Read();
   Pump(2); // the request, the empty receive

   EXPECT_EQ(manager.readFilterCalls, 1);
   EXPECT_TRUE(manager.reads.empty());
   EXPECT_EQ(manager.Count("OnConnectionClientClose"), 1);

   // A read after the close is refused at once and is not reported again.
   socket->Read();
   Pump(1); // the request; the receive is refused at once
   // Handles whatever else might have been queued, so that a second report would show in the count
   // below.
   pool.PumpUntilQuiet(50);
   EXPECT_EQ(manager.Count("OnConnectionClientClose"), 1);
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, AResetWhileReadingIsReportedAsAResetNotAsAClose)
{
   socket->Read();
   // The receive has to be posted before the reset, so that the error arrives as its completion
   // and not as a refused post.
   Pump(1); // the receive is now posted
   pair.peer->AbortiveClose();
   Pump(1); // the failed receive

   EXPECT_EQ(manager.Count("OnConnectionReset 10054"), 1);
   EXPECT_EQ(manager.Count("OnConnectionClosed"), 1);
   EXPECT_EQ(manager.Count("OnConnectionClientClose"), 0);
   EXPECT_TRUE(manager.reads.empty());
   // The reset closes the socket, but the object stays until the test gives up its reference.
   EXPECT_FALSE(socket->IsValid());
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, AReadFilterThatRefusesStopsTheRequest)
{
   manager.readRequestResult = false;
   CBuffer* buffer = parts.buffers.Allocate();
   socket->Read(buffer);
   Platform::CompletionPacket packet;
   // The filter is asked inside Read, so a refusal leaves the queue empty; the time-out only gives
   // a stray packet time to appear.
   EXPECT_FALSE(pool.Take(packet, 50));
   buffer->Release();
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, FilteredReadsReachReadCompletedOnlyWithData)
{
   CBuffer* empty = parts.buffers.Allocate();
   // An empty buffer is still queued and handled as a packet, which is why two are pumped below,
   // but it does not reach ReadCompleted.
   manager.PostFilteredReadCompleted(socket, empty);
   empty->Release();
   CBuffer* full = parts.buffers.Allocate();
   full->AddData("plain", 5);
   manager.PostFilteredReadCompleted(socket, full);
   full->Release();
   Pump(2);

   EXPECT_EQ(manager.reads, std::vector<std::string>{"plain"});
   // These buffers come from a filter, so the read filter is not asked about them again.
   EXPECT_EQ(manager.readFilterCalls, 0);
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, FilterWritesAreSentAndFilteredCompletionsAccounted)
{
   CBuffer* cipher = parts.buffers.Allocate();
   cipher->AddData("cipher", 6);
   manager.PostWriteRequest(socket, cipher);
   cipher->Release();
   Pump(2); // request and send
   EXPECT_EQ(ReadExactly(*pair.peer, 6), "cipher");
   EXPECT_TRUE(manager.writeRequests.empty()) << "PostWriteRequest skips the write filter";

   // A filter reports a plain-text write of 4 bytes of which none was sent.
   ASSERT_TRUE(socket->BeginWrite());
   CBuffer* plain = parts.buffers.Allocate();
   plain->AddData("text", 4);
   plain->SetupWrite();
   // Nothing goes to the network for this packet. Handling it takes back the write that BeginWrite
   // counted, hence the zero "OS Writes" below.
   manager.PostFilteredWriteCompleted(socket, plain);
   plain->Release();
   Pump(1);

   // The real send and the reported completion both end in WriteCompleted; the short one alone
   // produces the error.
   EXPECT_EQ(manager.writeCompletions, 2);
   EXPECT_EQ(manager.Errors(),
             std::vector<std::wstring>{L"CAsyncSocketConnectionManager::WriteCompleted - Socket "
                                       L"write where not all data was written"});
   EXPECT_NE(socket->DebugString().find(L"OS Writes: 0 "), std::wstring::npos);
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, UnexpectedOperationsAreReportedAndTheirReferencesReleased)
{
   for (const std::uint32_t code : {9u, 18u})
   {
      SCOPED_TRACE(code);
      manager.Clear();
      CBuffer* buffer = parts.buffers.Allocate();
      // The code is judged when the packet is handled, not when it is posted, so the references
      // taken here must be given back on the error path.
      manager.PostOperation(socket, buffer, static_cast<IOOperation>(code));
      buffer->Release();
      Pump(1);
      EXPECT_EQ(manager.Errors(),
                std::vector<std::wstring>{
                    L"CAsyncSocketConnectionManager::HandleOperation() - Unexpected operation"});
      ExpectOnlyTheTestsReference();
   }
}

TEST_F(ConnectionManagerTest, AnExceptionFromAHookIsReportedAndThePacketReleased)
{
   struct Case
   {
      std::function<void()> thrower;
      std::wstring report;
   };
   // A CException is reported with its place and message; the thrown string literal, which is of
   // another type, gets a fixed text.
   const Case cases[] = {
       {[] { throw Win32::CException(L"Hook::ReadCompleted()", L"bad data"); },
        L"CAsyncSocketConnectionManager::HandleOperation() - Exception: Hook::ReadCompleted() - "
        L"bad data"},
       {[] { throw "TODO"; },
        L"CAsyncSocketConnectionManager::HandleOperation() - Unexpected exception"},
   };
   for (const Case& c : cases)
   {
      manager.Clear();
      // The reference to c stays valid long enough because Pump handles the packet within the same
      // pass of the loop.
      manager.onRead = [&](CAsyncSocket*, CBuffer*) { c.thrower(); };
      CBuffer* buffer = parts.buffers.Allocate();
      // One byte is needed: an empty buffer would not reach ReadCompleted, and nothing would
      // throw.
      buffer->AddData("x", 1);
      manager.PostFilteredReadCompleted(socket, buffer);
      buffer->Release();
      Pump(1);
      EXPECT_EQ(manager.Errors(), std::vector<std::wstring>{c.report});
      ExpectOnlyTheTestsReference();
   }
}

TEST_F(ConnectionManagerTest, AThrowingWriteCompletedStillFinishesTheWriteAndTheDeferredShutdown)
{
   manager.onWriteCompleted = [] { throw Win32::CException(L"Hook::WriteCompleted()", L"no"); };
   const std::wstring report =
       L"CAsyncSocketConnectionManager::HandleOperation() - Exception: Hook::WriteCompleted() - no";

   // A send that completes on the socket, then a completion a filter reports.
   socket->Write("sent", 4);
   Pump(2); // request and send
   EXPECT_EQ(ReadExactly(*pair.peer, 4), "sent");
   // The write is taken off the count although its hook threw; otherwise the shutdown below could
   // not become due.
   EXPECT_NE(socket->DebugString().find(L"OS Writes: 0 "), std::wstring::npos);

   ASSERT_TRUE(socket->BeginWrite());
   // Deferred: the write above is still outstanding.
   socket->Shutdown(ShutdownSend);
   CBuffer* plain = parts.buffers.Allocate();
   // This completion pays back the BeginWrite above. Its hook throws too, and the deferred
   // shutdown still has to follow.
   manager.PostFilteredWriteCompleted(socket, plain);
   plain->Release();
   Pump(1);

   EXPECT_EQ(manager.Errors(), (std::vector<std::wstring>{report, report}));
   EXPECT_NE(socket->DebugString().find(L"OS Writes: 0 "), std::wstring::npos);
   // The last completion performed the shutdown: the peer sees the end.
   pair.peer->SetReadTimeout(5000);
   char byte = 0;
   // 0 means end of stream. The read time-out set above turns a shutdown that never came into a
   // failed check, not a hang.
   EXPECT_EQ(Platform::Receive(pair.peer->GetSocket(), &byte, 1), 0);
   ExpectOnlyTheTestsReference();
}

TEST_F(ConnectionManagerTest, APacketWithoutABufferIsReported)
{
   // Called directly, with no packet queued and no reference taken for one; the fixture releases
   // its own reference afterwards.
   manager.HandleOperation(socket, nullptr, 0, 0);
   EXPECT_EQ(manager.Errors(),
             std::vector<std::wstring>{
                 L"CAsyncSocketConnectionManager::HandleOperation() - Unexpected - pBuffer is 0"});
}

TEST_F(ConnectionManagerTest, ReleaseSocketRefusesNull)
{
   try
   {
      manager.ReleaseSocket(nullptr);
      FAIL() << "ReleaseSocket(null) succeeded";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncSocketConnectionManager::ReleaseSocket()");
      EXPECT_EQ(e.Message(), L"pSocket is null");
   }
   // The null is refused before the release hook is reached.
   EXPECT_EQ(manager.Count("OnSocketReleased"), 0);
}

class ZeroByteReadTest : public ConnectionManagerTest
{
protected:
   ZeroByteReadTest() : ConnectionManagerTest(true) {}
};

TEST_F(ZeroByteReadTest, AReadWaitsInAZeroByteReceiveFirst)
{
   WriteAll(*pair.peer, "hello");
   socket->Read();

   std::vector<std::uint32_t> operations;
   for (int i = 0; i < 3; ++i)
   {
      // PumpOne returns the operation of the packet it handled, so the list shows the steps in
      // order.
      operations.push_back(pool.PumpOne(10000));
   }
   // The zero-byte receive comes first even though data is already waiting. Its completion leads
   // straight to the real receive, with no second request packet in between.
   EXPECT_EQ(operations, (std::vector<std::uint32_t>{OpZeroByteReadRequest, OpZeroByteReadCompleted,
                                                     OpReadCompleted}));
   EXPECT_EQ(manager.reads, std::vector<std::string>{"hello"});
   ExpectOnlyTheTestsReference();
}

// The engine parts and a loopback listener to connect to.
class ConnectionManagerConnect : public ::testing::Test
{
protected:
   ConnectionManagerConnect()
   {
      // Port 0 lets the system choose a free port, which ListenerAddress then asks for.
      listener.Bind(InternetAddress(LoopbackAddress(), 0));
      // No test accepts the connection: the kernel completes the handshake for the listen queue,
      // and that is enough for Connect to succeed.
      listener.Listen(1);
   }

   InternetAddress ListenerAddress()
   {
      return InternetAddress(LoopbackAddress(), BoundPort(listener.GetSocket()));
   }

   EngineParts parts;
   ManualIOPool pool;
   CSocket listener{Platform::CreateStreamSocket()};
};

TEST_F(ConnectionManagerConnect, AnOutboundConnectionIsAnnouncedAndAccepted)
{
   struct OutboundManager : RecordingManager
   {
      using RecordingManager::RecordingManager;
      std::uintptr_t userData = 0;
      void OnOutgoingConnectionEstablished(CAsyncSocket*, const InternetAddress&,
                                           std::uintptr_t data) override
      {
         userData = data;
      }
   };
   OutboundManager manager(pool, parts.sockets, parts.buffers, false);

   CAsyncSocket* socket = manager.Connect(ListenerAddress(), 42);
   // The announcement has run by the time Connect returns, and the caller's value reaches it
   // unchanged.
   EXPECT_EQ(manager.userData, 42u);
   EXPECT_NE(socket->DebugString().find(L"Accepted: 1"), std::wstring::npos);
   socket->Release();
   // The last release closes the connection within the call, so the events are there without
   // pumping.
   EXPECT_EQ(
       manager.Events(),
       (std::vector<std::string>{"OnConnectionClosing", "OnConnectionClosed", "OnSocketReleased"}));

   // Nobody listens on a port that was just released.
   const std::uint16_t port = BoundPort(listener.GetSocket());
   // The port is read before this, because a closed socket can no longer be asked for it.
   listener.Close();
   try
   {
      manager.Connect(InternetAddress(LoopbackAddress(), port), 0);
      FAIL() << "connected to a closed port";
   }
   catch (const CSocket::Exception& e)
   {
      EXPECT_EQ(e.Where(), L"CSocket::Connect()");
      EXPECT_EQ(e.GetError(), Platform::kWSAECONNREFUSED);
   }
}

// An announcement that fails leaves nobody to hold the new connection: it is
// closed again and its socket goes back before the failure reaches the caller.
TEST_F(ConnectionManagerConnect, AFailedAnnouncementClosesTheConnectionAgain)
{
   struct FailingManager : RecordingManager
   {
      using RecordingManager::RecordingManager;
      void OnOutgoingConnectionEstablished(CAsyncSocket*, const InternetAddress&,
                                           std::uintptr_t) override
      {
         // Not a CException, so the test also shows that Connect passes a foreign exception on
         // unchanged.
         throw std::runtime_error("announcement failed");
      }
   };
   FailingManager manager(pool, parts.sockets, parts.buffers, false);

   EXPECT_THROW(manager.Connect(ListenerAddress(), 0), std::runtime_error);
   EXPECT_EQ(
       manager.Events(),
       (std::vector<std::string>{"OnConnectionClosing", "OnConnectionClosed", "OnSocketReleased"}));
   // The caller never received the pointer, so Connect itself has to give the socket back.
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

// Many I/O threads, many connections: each connection's stream arrives intact
// and in order, and every reference comes back.
TEST(ConnectionManagerConcurrency, WritesOfOneSocketLeaveInOrderAcrossIOThreads)
{
   EngineParts parts(0);
   CIOPool pool(8);
   pool.Start();
   RecordingManager manager(pool, parts.sockets, parts.buffers, false);

   constexpr int kConnections = 4;
   constexpr int kMessages = 400;
   // Sized before any thread starts: the elements do not move, and each thread uses only the one
   // at its own index.
   std::vector<LoopbackPair> pairs(kConnections);
   std::vector<CAsyncSocket*> sockets(kConnections);
   for (int c = 0; c < kConnections; ++c)
   {
      pairs[c] = MakeLoopbackPair();
      sockets[c] = manager.AllocateSocket(pairs[c].accepted);
      sockets[c]->SetAccepted();
   }

   auto message = [](int c, int i)
   {
      char text[32];
      // The width is fixed while c has one digit: message(2, 7) is "<2:00007>", 9 characters. The
      // readers rely on it and expect 9 * 400 = 3600 bytes for each connection.
      std::snprintf(text, sizeof text, "<%d:%05d>", c, i);
      return std::string(text);
   };

   std::vector<std::thread> writers;
   for (int c = 0; c < kConnections; ++c)
   {
      // One writer for each connection, because with several the order of the messages would not
      // be defined.
      writers.emplace_back(
          [&, c]
          {
             for (int i = 0; i < kMessages; ++i)
             {
                const std::string text = message(c, i);
                // Alternates the two forms of Write, which must share one run of sequence numbers
                // to keep the stream in order.
                if (i % 2 == 0)
                {
                   sockets[c]->Write(text.data(), static_cast<std::uint32_t>(text.size()));
                }
                else
                {
                   CBuffer* buffer = manager.AllocateBuffer();
                   buffer->AddData(text.data(), static_cast<std::uint32_t>(text.size()));
                   sockets[c]->Write(buffer);
                   buffer->Release();
                }
             }
          });
   }

   std::vector<std::thread> readers;
   std::vector<std::string> received(kConnections);
   for (int c = 0; c < kConnections; ++c)
   {
      readers.emplace_back(
          [&, c] { received[c] = ReadExactly(*pairs[c].peer, message(c, 0).size() * kMessages); });
   }
   for (auto& thread : writers)
   {
      thread.join();
   }
   // After the join the received strings can be read without a lock.
   for (auto& thread : readers)
   {
      thread.join();
   }

   for (int c = 0; c < kConnections; ++c)
   {
      std::string expected;
      for (int i = 0; i < kMessages; ++i)
      {
         expected += message(c, i);
      }
      EXPECT_EQ(received[c], expected) << "connection " << c;
      sockets[c]->Release();
   }
   // Packets still in work hold references to their sockets, so the pool keeps running until the
   // last socket is back and is stopped after that.
   ASSERT_TRUE(manager.released.WaitFor(kConnections));
   pool.Stop();
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_TRUE(manager.Errors().empty());
}

// Writers on several threads race a reset of the connection: every write is
// either sent or refused, and every reference comes back.
TEST(ConnectionManagerConcurrency, WritersRacingACloseGiveEveryReferenceBack)
{
   EngineParts parts(0);
   CIOPool pool(8);
   pool.Start();
   RecordingManager manager(pool, parts.sockets, parts.buffers, false);

   for (int round = 0; round < 20; ++round)
   {
      LoopbackPair pair = MakeLoopbackPair();
      CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
      // A receive is outstanding as well, so the reset has to give back its references along with
      // those of the writes.
      socket->Read();

      std::atomic<bool> go{false};
      std::vector<std::thread> writers;
      for (int w = 0; w < 4; ++w)
      {
         writers.emplace_back(
             [&]
             {
                // Holds the writers until all four exist, so that their writes overlap the close.
                while (!go)
                {
                   std::this_thread::yield();
                }
                for (int i = 0; i < 200; ++i)
                {
                   // False means that the connection no longer takes writes; the writer then
                   // stops.
                   if (!socket->TryWrite("0123456789", 10))
                   {
                      break;
                   }
                }
             });
      }
      go = true;
      socket->AbortiveClose();
      for (auto& thread : writers)
      {
         thread.join();
      }
      // The test's reference is kept until the writers have been joined, because they use the
      // plain pointer.
      socket->Release();
      // The counter runs on across the rounds: round 0 waits for 1 release and round 19 for 20.
      ASSERT_TRUE(manager.released.WaitFor(round + 1)) << "round " << round;
   }
   pool.Stop();
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

// Its release hook says that the socket has come back (what an orderly
// shutdown counts before it destroys the server), then waits at a gate.
class TellingReleaseManager : public RecordingManager
{
public:
   TellingReleaseManager(IIOPool& pool, CAsyncSocketAllocator& sockets, CBufferAllocator& buffers,
                         Win32::CEvent& told, Win32::CEvent& gate)
       : RecordingManager(pool, sockets, buffers, false), m_told(told), m_gate(gate)
   {
   }

   void OnSocketReleased(CAsyncSocket* socket) override
   {
      RecordingManager::OnSocketReleased(socket);
      // Once told, the test may destroy this object.
      Win32::CEvent& gate = m_gate;
      // The events belong to the test and outlive this object. The local reference is taken
      // beforehand, since m_gate may be gone after this call.
      m_told.Set();
      // The time limit keeps a failed test from blocking the releasing thread for good.
      gate.Wait(10000);
   }

private:
   Win32::CEvent& m_told;
   Win32::CEvent& m_gate;
};

// The owner may destroy the manager as soon as the release hook has counted
// the last socket, while the releasing thread is still in the release: the
// socket still goes back to its allocator, and nothing of the manager is
// touched after the hook (AddressSanitizer and ThreadSanitizer watch).
TEST(ConnectionManagerRelease, TheManagerMayGoOnceTheReleaseHookHasRun)
{
   // Declared before the manager and not owned by it, so the socket allocator is still there when
   // the manager has gone.
   EngineParts parts;
   ManualIOPool pool;
   Win32::CManualResetEvent told(false);
   Win32::CManualResetEvent gate(false);
   auto manager =
       std::make_unique<TellingReleaseManager>(pool, parts.sockets, parts.buffers, told, gate);
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = manager->AllocateSocket(pair.accepted);
   socket->SetAccepted();
   socket->AbortiveClose();
   // Packets left by the close are handled now, while there is a manager to handle them, and the
   // release below then gives up the last reference.
   pool.PumpUntilQuiet(50);

   std::thread releaser([socket] { socket->Release(); });
   EXPECT_TRUE(told.Wait(20000));
   // The releasing thread is still inside OnSocketReleased, waiting at the gate, when the manager
   // is destroyed.
   manager.reset();
   gate.Set();
   // The socket goes back to its allocator after the hook returns, so the check below has to wait
   // for the thread to end.
   releaser.join();
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

} // namespace
} // namespace Velmora::Socket
