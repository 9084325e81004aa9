/*
 * Checks the life of a pooled, reference-counted socket, from attach through writes, shutdown and
 * failure to its return to the allocator. Tests run over real loopback connections and look at
 * three things: the callbacks recorded by the manager, in order; the allocator's text listing of
 * what is in use; and how the connection ended for the peer, either "eof" or "error 10054".
 * Allocation gives the caller one reference. Closing the connection and dropping references are
 * separate steps, so a closed socket still has to be released before it can be pooled.
 */
#include <Socket/AsyncSocket.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <gtest/gtest.h>

#include <string>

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

// One engine with a hand-pumped queue and one accepted connection.
class AsyncSocketTest : public ::testing::Test
{
protected:
   // The manager is built from `pool` and `parts`, so both must stay declared above it: members
   // are initialised in declaration order.
   AsyncSocketTest() : manager(pool, parts.sockets, parts.buffers, false) {}

   // Allocates a socket on a new connection and returns it with one reference, which the test must
   // release. `accepted` decides what the last Release does: an accepted socket first asks the
   // manager through OnConnectionClosing, any other is reset at once. Each call replaces `pair`,
   // so `pair.peer` belongs to the latest connection.
   CAsyncSocket* Connect(bool accepted)
   {
      pair = MakeLoopbackPair();
      CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
      if (accepted)
      {
         socket->SetAccepted();
      }
      return socket;
   }

   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager;
   LoopbackPair pair;
};

TEST_F(AsyncSocketTest, AttachGivesOneReferenceAndRefusesASecondAttach)
{
   CAsyncSocket* socket = Connect(true);
   EXPECT_NE(parts.sockets.DebugString().find(L" Ref: 1 "), std::wstring::npos);

   try
   {
      socket->Attach(manager, pair.accepted);
      FAIL() << "second Attach succeeded";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncSocket::Attach()");
      EXPECT_EQ(e.Message(), L"Socket already attached");
   }
   // The refused Attach left the count alone, so one Release still balances the allocation.
   socket->Release();
}

TEST_F(AsyncSocketTest, AddRefOnAPooledSocketThrows)
{
   CAsyncSocket* socket = Connect(false);
   socket->Release();
   ASSERT_EQ(manager.Count("OnSocketReleased"), 1);

   try
   {
      socket->AddRef();
      FAIL() << "AddRef from 0 succeeded";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncSocket::AddRef()");
      // Only the start of the message is compared: rfind with position 0 matches nowhere but at
      // the beginning.
      EXPECT_EQ(e.Message().rfind(L"Reference count incremented from 0", 0), 0u);
   }
   // The count stays incremented; take it back so the pool is consistent.
   try
   {
      socket->Release();
   }
   catch (...)
   {
   }
}

TEST_F(AsyncSocketTest, LastReferenceOfAnUnacceptedSocketResetsItAndPoolsItAtOnce)
{
   CAsyncSocket* socket = Connect(false);
   socket->Release();

   // Within the same call: closed, released to the pool, nothing asked.
   EXPECT_EQ(manager.Events(), std::vector<std::string>{"OnSocketReleased"});
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(PeerOutcome(*pair.peer), "error 10054");
}

TEST_F(AsyncSocketTest, LastReferenceOfAnAcceptedSocketAsksOnceThenResets)
{
   CAsyncSocket* socket = Connect(true);
   // False means the manager does not take the close over, so the socket goes on to reset the
   // connection within the same Release.
   manager.closingResult = false;
   socket->Release();

   EXPECT_EQ(
       manager.Events(),
       (std::vector<std::string>{"OnConnectionClosing", "OnConnectionClosed", "OnSocketReleased"}));
   EXPECT_EQ(PeerOutcome(*pair.peer), "error 10054");
}

TEST_F(AsyncSocketTest, ATakenOverCloseIsNotAskedForASecondTime)
{
   CAsyncSocket* socket = Connect(true);
   manager.closingResult = true;
   socket->Release();

   // The receiver took the close over: still open, not released.
   EXPECT_EQ(manager.Events(), std::vector<std::string>{"OnConnectionClosing"});
   EXPECT_TRUE(socket->IsValid());

   // The count reaches 0 again on a still-open socket: reset without asking.
   socket->Release();
   EXPECT_EQ(
       manager.Events(),
       (std::vector<std::string>{"OnConnectionClosing", "OnConnectionClosed", "OnSocketReleased"}));
}

TEST_F(AsyncSocketTest, ReleaseBelowZeroThrowsPlainText)
{
   CAsyncSocket* socket = Connect(false);
   socket->Release();
   // The error is thrown as a plain string, not as a CException, so a handler for that class would
   // miss it.
   try
   {
      socket->Release();
      FAIL() << "release below 0 succeeded";
   }
   catch (const char* text)
   {
      EXPECT_STREQ(text, "TODO");
   }
}

TEST_F(AsyncSocketTest, WriteAfterCloseThrowsAndReleasesTheBuffer)
{
   CAsyncSocket* socket = Connect(true);
   // With this there are two references, and Close gives back neither. Both Releases at the end
   // are needed, and only the second one pools the socket.
   socket->AddRef();
   socket->Close();
   EXPECT_FALSE(socket->IsValid());
   EXPECT_EQ(manager.Count("OnConnectionClosed"), 1);

   CBuffer* buffer = parts.buffers.Allocate();
   try
   {
      socket->Write(buffer);
      FAIL() << "Write on a closed socket succeeded";
   }
   catch (const CAsyncSocket::SocketClosedException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncSocket::Write()");
      EXPECT_EQ(e.Message().rfind(L"Socket is closed: ", 0), 0u);
   }
   // An empty listing means no buffer is in use: Write took over the caller's reference and let it
   // go although it threw. Callers must not release the buffer again.
   EXPECT_EQ(parts.buffers.DebugString(), L"");

   EXPECT_THROW(socket->Write("abc", 3), CAsyncSocket::SocketClosedException);
   // The Try forms report a closed socket by returning false instead of throwing. The buffer is
   // passed without keeping a pointer, so TryWrite has to release it on failure too, which the
   // listing checked below confirms.
   EXPECT_FALSE(socket->TryWrite(parts.buffers.Allocate()));
   EXPECT_FALSE(socket->TryWrite("abc", 3));
   EXPECT_FALSE(socket->TryRead());
   EXPECT_EQ(parts.buffers.DebugString(), L"");

   try
   {
      socket->Read();
      FAIL() << "Read on a closed socket succeeded";
   }
   catch (const CAsyncSocket::SocketClosedException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncSocket::Read()");
   }
   socket->Release();
   socket->Release();
   EXPECT_EQ(manager.Count("OnSocketReleased"), 1);
   // The explicit Close ends the stream in the normal way, where a reset would show as "error
   // 10054".
   EXPECT_EQ(PeerOutcome(*pair.peer), "eof");
}

TEST_F(AsyncSocketTest, SendShutdownWithWritesOutstandingWaitsForTheLastCompletion)
{
   CAsyncSocket* socket = Connect(true);
   // Two writes are counted as outstanding without any data being sent. The count goes 2, 1, 0,
   // and the send side is shut down only on reaching 0, so queued data is not cut off.
   ASSERT_TRUE(socket->BeginWrite());
   ASSERT_TRUE(socket->BeginWrite());

   socket->Shutdown(ShutdownSend);
   EXPECT_EQ(manager.Count("AllowShutdown 102"), 0);
   EXPECT_FALSE(socket->BeginWrite()) << "writes are refused once a send shutdown is asked";

   socket->WriteCompleted();
   EXPECT_EQ(manager.Count("AllowShutdown 102"), 0);

   socket->WriteCompleted();
   EXPECT_EQ(manager.Count("AllowShutdown 102"), 1);
   EXPECT_EQ(PeerOutcome(*pair.peer), "eof");

   socket->Release();
}

TEST_F(AsyncSocketTest, BothWaysShutdownWithWritesOutstandingShutsOnlyTheReceiveSide)
{
   CAsyncSocket* socket = Connect(true);
   ASSERT_TRUE(socket->BeginWrite());
   socket->ShutdownConnection();
   // Only the 103 event comes at once. The send side, event 102, has to wait for the one
   // outstanding write, after which the peer sees the end of the stream.
   EXPECT_EQ(manager.Events(), std::vector<std::string>{"AllowShutdown 103"});

   socket->WriteCompleted();
   EXPECT_EQ(manager.Count("AllowShutdown 102"), 1);
   EXPECT_EQ(PeerOutcome(*pair.peer), "eof");
   socket->Release();
}

TEST_F(AsyncSocketTest, OutstandingWritesBelowZeroTracesAndThrows)
{
   CAsyncSocket* socket = Connect(true);
   try
   {
      // No BeginWrite came before this, so the count would drop from 0 to -1. As with Release, the
      // error is a plain string.
      socket->WriteCompleted();
      FAIL() << "WriteCompleted below 0 succeeded";
   }
   catch (const char* text)
   {
      EXPECT_STREQ(text, "TODO");
   }
   socket->Release();
}

// Feeds each error to the socket twice, to show which failures are reported once per connection
// and which every time.
TEST_F(AsyncSocketTest, FailedPostsAreSortedByError)
{
   struct Case
   {
      std::uint32_t error;
      std::vector<std::string> events;
      // Whether the error closes the socket. It also helps to decide below if the second call
      // should add events.
      bool closed;
   };
   const Case cases[] = {
       {Platform::kWSAECONNRESET, {"OnConnectionReset 10054", "OnConnectionClosed"}, true},
       {Platform::kWSAECONNABORTED, {"OnConnectionReset 10053", "OnConnectionClosed"}, true},
       {Platform::kWSAESHUTDOWN, {"AllowShutdown 103", "OnConnectionClientClose"}, false},
       {Platform::kWSAENOBUFS, {"OnConnectionError 2 10055"}, false},
       {Platform::kWSAENOTSOCK, {"OnConnectionError 2 10038"}, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.error);
      CAsyncSocket* socket = Connect(true);
      // The manager is shared by all rows, and the previous row's Release left events of its own.
      manager.Clear();
      socket->HandleFailedOperation(WriteError, nullptr, c.error);
      socket->HandleFailedOperation(WriteError, nullptr, c.error);
      std::vector<std::string> expected = c.events;
      // Resets and aborts close the socket, and a shutdown is noted once, so their second call
      // adds nothing. The others repeat: for kWSAENOBUFS two "OnConnectionError 2 10055" events
      // are expected.
      if (c.error != Platform::kWSAESHUTDOWN && !c.closed)
      {
         expected.insert(expected.end(), c.events.begin(), c.events.end());
      }
      EXPECT_EQ(manager.Events(), expected);
      EXPECT_EQ(socket->IsValid(), !c.closed);
      socket->Release();
   }

   // WSAENOTSOCK on a closed socket is the expected end of a racing post.
   CAsyncSocket* socket = Connect(true);
   socket->AddRef();
   socket->Close();
   // Drops the events of the Close, so that an empty list afterwards speaks for the failed
   // operation alone.
   manager.Clear();
   socket->HandleFailedOperation(ReadError, nullptr, Platform::kWSAENOTSOCK);
   EXPECT_TRUE(manager.Events().empty());
   socket->Release();
   socket->Release();
}

TEST_F(AsyncSocketTest, UserSlotsSitBehindTheSequenceRecordAndCountersRestartOnAttach)
{
   CAsyncSocket* socket = Connect(true);
   int value = 0;
   EXPECT_EQ(socket->GetUserData(0), nullptr);
   socket->SetUserData(0, &value);
   EXPECT_EQ(socket->GetUserData(0), &value);

   // Each index has its own counter: after three calls for index 0, index 1 still starts at 0.
   // Storing a pointer in user slot 0 did not disturb the counters.
   EXPECT_EQ(socket->GetNextSequenceNumber(0), 0u);
   EXPECT_EQ(socket->GetNextSequenceNumber(0), 1u);
   EXPECT_EQ(socket->GetNextSequenceNumber(0), 2u);
   EXPECT_EQ(socket->GetNextSequenceNumber(1), 0u);
   socket->Release();

   // The pool hands the same object back, with fresh state.
   CAsyncSocket* again = Connect(true);
   // The checks below mean something only if this is the same object; a new one would start clean
   // anyway.
   ASSERT_EQ(again, socket);
   EXPECT_EQ(again->GetUserData(0), nullptr);
   EXPECT_EQ(again->GetNextSequenceNumber(0), 0u);
   again->Release();
}

TEST(AsyncSocketPlain, WithoutSequencingNumbersAreZeroAndSlotsStartAtEntryZero)
{
   Win32::CSharedCriticalSection lockPool(47, 37);
   // A socket built directly, with no allocator or manager and no handle attached, which is why
   // IsValid is false. Slot 1 is the last of the two requested. The lock pool is declared first so
   // that it outlives the socket.
   CAsyncSocket socket(false, 2, lockPool);
   int value = 0;
   socket.SetUserData(1, &value);
   EXPECT_EQ(socket.GetUserData(1), &value);
   EXPECT_EQ(socket.GetNextSequenceNumber(0), 0u);
   EXPECT_EQ(socket.GetNextSequenceNumber(0), 0u);
   EXPECT_FALSE(socket.IsValid());
}

TEST_F(AsyncSocketTest, DebugStringShowsTheState)
{
   CAsyncSocket* socket = Connect(true);
   ASSERT_TRUE(socket->BeginWrite());
   const std::wstring text = socket->DebugString();
   EXPECT_EQ(text.rfind(L"this: ", 0), 0u);
   EXPECT_NE(text.find(L" Ref: 1 OS Writes: 1 WriteShutdown: 0 Closing: 0 ClientClosed: 0 "
                       L"Accepted: 1"),
             std::wstring::npos)
       << std::string(text.begin(), text.end());
   // The allocator's listing is the socket's own text plus a line end for each socket in use.
   EXPECT_EQ(parts.sockets.DebugString(), text + L"\r\n");
   // Balances BeginWrite before the socket goes back to the pool.
   socket->WriteCompleted();
   socket->Release();
}

// Counts the allocator's hooks.
class CountingSocketAllocator : public CAsyncSocketAllocator
{
public:
   using CAsyncSocketAllocator::CAsyncSocketAllocator;
   // Counts objects made, not allocations: handing out a pooled socket leaves it unchanged.
   int created = 0;
   int destroyed = 0;

protected:
   void OnSocketCreated() override { ++created; }
   void OnSocketDestroyed() override { ++destroyed; }
};

TEST(AsyncSocketAllocator, PoolsUpToTheLimitAndDestroysTheRest)
{
   Win32::CSharedCriticalSection lockPool(47, 37);
   CBufferAllocator buffers(1024, 10);
   CountingSocketAllocator sockets(lockPool, 10, 1, true);
   ManualIOPool pool;
   RecordingManager manager(pool, sockets, buffers, false);

   std::vector<LoopbackPair> pairs;
   std::vector<CAsyncSocket*> inUse;
   // One more than the pool limit of 10. All eleven are in use together, so none can be reused and
   // eleven objects are made.
   for (int i = 0; i < 11; ++i)
   {
      pairs.push_back(MakeLoopbackPair());
      inUse.push_back(manager.AllocateSocket(pairs.back().accepted));
   }
   EXPECT_EQ(sockets.created, 11);
   for (CAsyncSocket* socket : inUse)
   {
      socket->Release();
   }
   // Ten sockets fit in the pool and the eleventh is destroyed on release. ReleaseSockets then
   // destroys the ten pooled ones, which brings the total to 11.
   EXPECT_EQ(sockets.destroyed, 1);
   sockets.ReleaseSockets();
   EXPECT_EQ(sockets.destroyed, 11);
}

// The in-use list is most recently allocated first; a socket given back is
// the next one handed out, and then counts as the newest.
TEST(AsyncSocketAllocator, DebugStringListsSocketsInUseMostRecentFirstAndReusesTheLastReturned)
{
   Win32::CSharedCriticalSection lockPool(47, 37);
   CBufferAllocator buffers(1024, 10);
   CountingSocketAllocator sockets(lockPool, 10, 1, true);
   ManualIOPool pool;
   RecordingManager manager(pool, sockets, buffers, false);
   LoopbackPair pairs[4] = {MakeLoopbackPair(), MakeLoopbackPair(), MakeLoopbackPair(),
                            MakeLoopbackPair()};

   CAsyncSocket* a = manager.AllocateSocket(pairs[0].accepted);
   CAsyncSocket* b = manager.AllocateSocket(pairs[1].accepted);
   CAsyncSocket* c = manager.AllocateSocket(pairs[2].accepted);
   EXPECT_EQ(sockets.DebugString(),
             c->DebugString() + L"\r\n" + b->DebugString() + L"\r\n" + a->DebugString() + L"\r\n");

   // Never accepted: the last reference resets it and hands it back at once.
   b->Release();
   ASSERT_EQ(manager.Count("OnSocketReleased"), 1);
   EXPECT_EQ(sockets.DebugString(), c->DebugString() + L"\r\n" + a->DebugString() + L"\r\n");

   CAsyncSocket* d = manager.AllocateSocket(pairs[3].accepted);
   // The object released as `b` comes back under a new handle, so `created` stays at 3 after four
   // allocations, and it moves to the head of the list.
   EXPECT_EQ(d, b);
   EXPECT_EQ(sockets.created, 3);
   EXPECT_EQ(sockets.DebugString(),
             d->DebugString() + L"\r\n" + c->DebugString() + L"\r\n" + a->DebugString() + L"\r\n");

   // At shutdown the sockets still in use (closed, so their handles do not
   // leak, but still referenced) are destroyed with the pooled ones.
   a->Release();
   c->AbortiveClose();
   d->AbortiveClose();
   sockets.ReleaseSockets();
   // One pooled socket (`a`) and two still referenced (`c` and `d`) make three. The pointers are
   // dead from here on and must not be released.
   EXPECT_EQ(sockets.destroyed, 3);
   EXPECT_EQ(sockets.DebugString(), L"");
}

TEST(AsyncSocketAllocator, SlotNamesAreSharedAndLockedByTheFirstSocket)
{
   Win32::CSharedCriticalSection lockPool(47, 37);
   CBufferAllocator buffers(1024, 10);
   CAsyncSocketAllocator sockets(lockPool, 10, 1, true);
   // Slot 0 is the one asked for in the constructor, so named slots start at 1. Asking for a known
   // name again returns its number instead of using up another slot.
   EXPECT_EQ(sockets.RequestUserDataSlot(L"Velmora::OpenSSL::CSocketServer"), 1u);
   EXPECT_EQ(sockets.RequestUserDataSlot(L"CSocketServer - m_perConnectionIndex"), 2u);
   EXPECT_EQ(sockets.RequestUserDataSlot(L"Velmora::OpenSSL::CSocketServer"), 1u);

   ManualIOPool pool;
   RecordingManager manager(pool, sockets, buffers, false);
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = manager.AllocateSocket(pair.accepted);
   int value = 0;
   socket->SetUserData(2, &value); // three user slots: base 1 + 2 named
   EXPECT_EQ(socket->GetUserData(2), &value);

   try
   {
      // Allocating the first socket fixes the number of slots, so components must ask for theirs
      // before then.
      sockets.RequestUserDataSlot(L"late");
      FAIL() << "slot granted after the first socket";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncSocketAllocator::RequestUserDataSlot()");
      EXPECT_EQ(e.Message(), L"Too late, a socket has already been allocated");
   }
   socket->Release();
}

TEST(AsyncSocketAllocator, AttachOfAnInvalidHandleThrowsAndKeepsTheSocketPooled)
{
   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager(pool, parts.sockets, parts.buffers, false);
   try
   {
      parts.sockets.Allocate(manager, Platform::kInvalidSocket);
      FAIL() << "attached an invalid handle";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncSocket::Socket()");
      EXPECT_EQ(e.Message(), L"Invalid socket");
   }
   // The socket taken for the failed attach is not left in the in-use list.
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

TEST(AsyncSocketAllocator, AbortiveCloseAllResetsEverySocketInUse)
{
   EngineParts parts;
   ManualIOPool pool;
   RecordingManager manager(pool, parts.sockets, parts.buffers, false);
   LoopbackPair first = MakeLoopbackPair();
   LoopbackPair second = MakeLoopbackPair();
   CAsyncSocket* a = manager.AllocateSocket(first.accepted);
   CAsyncSocket* b = manager.AllocateSocket(second.accepted);
   a->SetAccepted();
   b->SetAccepted();

   // Closes the connections but keeps the callers' references, so `a` and `b` remain usable
   // pointers and must still be released one by one to reach the pool.
   parts.sockets.AbortiveCloseAll();
   EXPECT_FALSE(a->IsValid());
   EXPECT_FALSE(b->IsValid());
   EXPECT_EQ(manager.Count("OnConnectionClosed"), 2);
   EXPECT_EQ(PeerOutcome(*first.peer), "error 10054");
   EXPECT_EQ(PeerOutcome(*second.peer), "error 10054");
   a->Release();
   b->Release();
   EXPECT_EQ(manager.Count("OnSocketReleased"), 2);
}

} // namespace
} // namespace Velmora::Socket
