#include <Win32/IOCompletionPort.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <Platform/System/Error.h>

#include <gtest/gtest.h>

#include <thread>

namespace Velmora::Win32
{
namespace
{

// Forms 1 and 2 must both report this same place when they throw.
constexpr wchar_t kWhere[] = L"CIOCompletionPort::GetStatus() - GetQueuedCompletionStatus";

// Each test gets a fresh port. The outputs start with values that no test expects back, so a call
// that leaves them unwritten is noticed.
class IOCompletionPortTest : public ::testing::Test
{
protected:
   // A packet of an operation that completed with `error`, as the socket
   // layer posts it.
   void PostFailed(std::uintptr_t key, void* overlapped, std::uint32_t error)
   {
      Platform::CompletionPacket packet;
      packet.key = key;
      packet.bytes = 0;
      packet.overlapped = overlapped;
      packet.error = error;
      // Post returns 0 on success. A failed ASSERT leaves only this helper, and the calling test
      // carries on.
      ASSERT_EQ(m_port.Queue().Post(packet), 0u);
   }

   CIOCompletionPort m_port{0};
   std::uintptr_t m_key = 99;
   std::uint32_t m_bytes = 99;
   // Not null at the start, so that the null expected after a time-out must have been written by
   // the call.
   void* m_overlapped = &m_bytes;
   int m_target = 0;
};

TEST_F(IOCompletionPortTest, PostStatusCarriesExactlyItsValues)
{
   m_port.PostStatus(7, 1234, &m_target);
   m_port.GetStatus(m_key, m_bytes, m_overlapped);
   EXPECT_EQ(m_key, 7u);
   EXPECT_EQ(m_bytes, 1234u);
   EXPECT_EQ(m_overlapped, &m_target);
}

TEST_F(IOCompletionPortTest, Form1ThrowsForAFailedOperation)
{
   PostFailed(3, &m_target, Platform::kWSAECONNRESET);
   try
   {
      m_port.GetStatus(m_key, m_bytes, m_overlapped);
      FAIL();
   }
   catch (const CWin32Exception& e)
   {
      EXPECT_EQ(e.Where(), kWhere);
      EXPECT_EQ(e.GetError(), Platform::kWSAECONNRESET);
   }
   // The outputs are filled in before the exception is thrown, so a handler can still tell which
   // operation failed.
   EXPECT_EQ(m_overlapped, &m_target);
}

TEST_F(IOCompletionPortTest, Form2TimesOutQuietlyAndThrowsForAFailedOperation)
{
   EXPECT_FALSE(m_port.GetStatus(m_key, m_bytes, m_overlapped, 20u));
   // A literal 0 is also a null pointer constant. Taken as the pointer of form 4, it would wait
   // without limit on this empty port.
   EXPECT_FALSE(m_port.GetStatus(m_key, m_bytes, m_overlapped, 0)); // literal 0: form 2
   m_port.PostStatus(5, 6, &m_target);
   EXPECT_TRUE(m_port.GetStatus(m_key, m_bytes, m_overlapped, 0));
   EXPECT_EQ(m_key, 5u);
   PostFailed(3, &m_target, Platform::kWSA_OPERATION_ABORTED);
   try
   {
      m_port.GetStatus(m_key, m_bytes, m_overlapped, 1000u);
      FAIL();
   }
   catch (const CWin32Exception& e)
   {
      EXPECT_EQ(e.Where(), kWhere);
      EXPECT_EQ(e.GetError(), Platform::kWSA_OPERATION_ABORTED);
   }
}

TEST_F(IOCompletionPortTest, Form3TellsATimeOutFromAFailedOperationByTheOverlapped)
{
   std::uint32_t lastError = 0;
   // Form 3 returns false both for a time-out and for a failed operation. A null overlapped means
   // that no packet was taken; otherwise, as with the next packet, key and overlapped belong to
   // the operation that failed.
   EXPECT_FALSE(m_port.GetStatus(m_key, m_bytes, m_overlapped, lastError, 10u));
   EXPECT_EQ(lastError, Platform::kWAIT_TIMEOUT);
   EXPECT_EQ(m_overlapped, nullptr);

   PostFailed(4, &m_target, Platform::kWSAECONNABORTED);
   EXPECT_FALSE(m_port.GetStatus(m_key, m_bytes, m_overlapped, lastError, 10u));
   EXPECT_EQ(lastError, Platform::kWSAECONNABORTED);
   EXPECT_EQ(m_overlapped, &m_target);
   EXPECT_EQ(m_key, 4u);

   m_port.PostStatus(8, 9, &m_target);
   EXPECT_TRUE(m_port.GetStatus(m_key, m_bytes, m_overlapped, lastError, 10u));
   EXPECT_EQ(m_bytes, 9u);
}

TEST_F(IOCompletionPortTest, Form4ReportsFailureWithOrWithoutALastError)
{
   PostFailed(4, &m_target, Platform::kWSAECONNRESET);
   // A null pointer only drops the error number; the result still says that the operation failed.
   EXPECT_FALSE(m_port.GetStatus(m_key, m_bytes, m_overlapped, nullptr));
   EXPECT_EQ(m_overlapped, &m_target);

   std::uint32_t lastError = 0;
   PostFailed(5, &m_target, Platform::kWSAESHUTDOWN);
   EXPECT_FALSE(m_port.GetStatus(m_key, m_bytes, m_overlapped, &lastError));
   EXPECT_EQ(lastError, Platform::kWSAESHUTDOWN);
   EXPECT_EQ(m_key, 5u);

   // A successful packet may carry a null overlapped, so in this form the return value, not the
   // pointer, tells success from failure.
   m_port.PostStatus(6, 1, nullptr);
   EXPECT_TRUE(m_port.GetStatus(m_key, m_bytes, m_overlapped, &lastError));
   EXPECT_EQ(m_key, 6u);
   EXPECT_EQ(m_overlapped, nullptr);
}

TEST_F(IOCompletionPortTest, AnUnlimitedWaitIsWokenByAPost)
{
   std::uintptr_t key = 0;
   std::thread worker(
       [&]
       {
          std::uint32_t bytes = 0;
          void* overlapped = nullptr;
          m_port.GetStatus(key, bytes, overlapped, nullptr);
       });
   // Posting only after the worker has blocked makes this a test of waking it, not of finding a
   // packet that was already queued.
   while (m_port.Queue().BlockedWaiters() == 0)
   {
      std::this_thread::yield();
   }
   // The worker's wait has no timeout, so join() returns only if this post wakes it.
   m_port.PostStatus(11);
   worker.join();
   EXPECT_EQ(key, 11u);
}

TEST(IOCompletionPortConcurrencyTest, TheConstructorSetsTheLimitOfItsQueue)
{
   const struct
   {
      std::uint32_t requested;
      std::uint32_t limit;
   } cases[] = {{0, GetNumberOfProcessors()}, {1, 1}, {3, 3}};
   // A request of 0 stands for the number of processors; other values are taken as they are.
   for (const auto& c : cases)
   {
      CIOCompletionPort port(c.requested);
      EXPECT_EQ(port.Queue().Concurrency(), c.limit) << c.requested;
   }
}

TEST(IOCompletionPortConcurrencyTest, APortForOneThreadHoldsPacketsBackWhileThatThreadRuns)
{
   CIOCompletionPort port(1);
   std::uintptr_t key = 0;
   std::uint32_t bytes = 0;
   void* overlapped = nullptr;
   port.PostStatus(1);
   // Taking a packet makes this thread the one running thread that the port allows, which is what
   // holds the other thread back below.
   ASSERT_TRUE(port.GetStatus(key, bytes, overlapped, 0));
   std::uintptr_t otherKey = 0;
   std::thread other(
       [&]
       {
          std::uint32_t otherBytes = 0;
          void* otherOverlapped = nullptr;
          // The long timeout bounds the test: if no packet ever reaches this thread, it gives up,
          // otherKey stays 0 and the last check fails.
          port.GetStatus(otherKey, otherBytes, otherOverlapped, 10000);
       });
   while (port.Queue().BlockedWaiters() == 0)
   {
      std::this_thread::yield();
   }
   // The other thread is blocked in the port but may not run yet, so the packet is queued and the
   // result is false. This thread then takes it itself.
   EXPECT_FALSE(port.PostStatusToWaiter(2, 0, nullptr));
   ASSERT_TRUE(port.GetStatus(key, bytes, overlapped, 0));
   EXPECT_EQ(key, 2u);
   // Finding the port empty ends this thread's turn: the next packet goes to the other.
   EXPECT_FALSE(port.GetStatus(key, bytes, overlapped, 0));
   EXPECT_TRUE(port.PostStatusToWaiter(3, 0, nullptr));
   other.join();
   EXPECT_EQ(otherKey, 3u);
}

} // namespace
} // namespace Velmora::Win32
