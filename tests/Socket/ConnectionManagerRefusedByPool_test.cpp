// What the I/O pool refuses: a packet it will not queue and a socket it will
// not watch. The references taken for either go back before the failure
// reaches the caller.

#include <Socket/ConnectionManager.h>

#include <tests/Socket/support/SocketTestSupport.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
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

// Refuses the next packet or association once its switch is set.
class RefusingIOPool : public ManualIOPool
{
public:
   void Dispatch(std::uintptr_t key, void* overlapped, std::uint32_t bytes) override
   {
      if (refuseDispatch.exchange(false))
      {
         throw Win32::CException(L"RefusingIOPool::Dispatch()", L"refused");
      }
      ManualIOPool::Dispatch(key, overlapped, bytes);
   }

   void AssociateDevice(int device, std::uintptr_t key) override
   {
      if (refuseAssociation.exchange(false))
      {
         throw Win32::CException(L"RefusingIOPool::AssociateDevice()", L"refused");
      }
      ManualIOPool::AssociateDevice(device, key);
   }

   std::atomic<bool> refuseDispatch{false};
   std::atomic<bool> refuseAssociation{false};
};

struct RefusedPost
{
   const char* name;
   std::function<void(CAsyncSocketConnectionManager&, CAsyncSocket*)> post;
};

void PrintTo(const RefusedPost& row, std::ostream* os)
{
   *os << row.name;
}

class RefusedPacketTest : public ::testing::TestWithParam<RefusedPost>
{
protected:
   RefusedPacketTest()
   {
      socket = manager.AllocateSocket(pair.accepted);
      socket->SetAccepted();
   }

   EngineParts parts;
   RefusingIOPool pool;
   RecordingManager manager{pool, parts.sockets, parts.buffers, false};
   LoopbackPair pair = MakeLoopbackPair();
   CAsyncSocket* socket = nullptr;
};

// Nothing was queued: the buffer goes back to the allocator, the socket
// keeps only the test's reference, and no byte counts as pending.
TEST_P(RefusedPacketTest, GivesBackTheReferencesTakenForThePacket)
{
   pool.refuseDispatch = true;
   try
   {
      GetParam().post(manager, socket);
      FAIL() << "no exception";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"RefusingIOPool::Dispatch()");
   }
   EXPECT_EQ(parts.buffers.DebugString(), L"");
   EXPECT_NE(socket->DebugString().find(L" Ref: 1 "), std::wstring::npos) << socket->DebugString();
   EXPECT_EQ(socket->GetPendingBytes(), 0);

   socket->Release();
   EXPECT_EQ(parts.sockets.DebugString(), L"");
}

INSTANTIATE_TEST_SUITE_P(
    Posts, RefusedPacketTest,
    ::testing::Values(RefusedPost{"Receive",
                                  [](CAsyncSocketConnectionManager& manager, CAsyncSocket* socket)
                                  { manager.PostReadRequest(socket); }},
                      RefusedPost{"Send", [](CAsyncSocketConnectionManager&, CAsyncSocket* socket)
                                  { socket->Write("data", 4); }}),
    [](const auto& row) { return std::string(row.param.name); });

// A socket the pool will not watch was never accepted: the manager's
// reference is its last, so the connection is reset and the socket pooled.
TEST(ConnectionManagerRefusedAssociation, ResetsTheConnectionAndPoolsTheSocket)
{
   EngineParts parts;
   RefusingIOPool pool;
   RecordingManager manager(pool, parts.sockets, parts.buffers, false);
   LoopbackPair pair = MakeLoopbackPair();

   pool.refuseAssociation = true;
   EXPECT_THROW(manager.AllocateSocket(pair.accepted), Win32::CException);
   EXPECT_EQ(parts.sockets.DebugString(), L"");
   EXPECT_EQ(PeerOutcome(*pair.peer), "error 10054");
}

} // namespace
} // namespace Velmora::Socket
