// The stage table of a measuring build: its medians and means follow what was
// added (within a bucket's width), and a message's I/O-queue and total times
// are counted once, at the send of the last record posted before its echo
// ended, whether those sends come before or after the echo ends, and from
// another thread.

#include <server/StageTimes.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace
{

namespace StageTimes = Velmora::Kelvane::StageTimes;
using StageTimes::Stage;

class StageTimesTest : public ::testing::Test
{
protected:
   void SetUp() override { StageTimes::Reset(); }
   void TearDown() override { StageTimes::Reset(); }
};

TEST_F(StageTimesTest, SummariesFollowTheAddedTimesWithinABucket)
{
   struct Case
   {
      std::int64_t value;
      std::uint64_t times;
   };
   // 99 values of 10 us and one of 1 ms: the median is 10 us, the mean 19.9 us, the 99th
   // percentile the long one.
   const Case cases[] = {{10'000, 99}, {1'000'000, 1}};
   for (const Case& c : cases)
   {
      for (std::uint64_t i = 0; i < c.times; ++i)
      {
         StageTimes::Add(Stage::HandOver, c.value);
      }
   }
   const StageTimes::Summary summary = StageTimes::Summarise(Stage::HandOver);
   EXPECT_EQ(summary.count, 100U);
   EXPECT_NEAR(summary.meanNs, 19'900, 1);
   EXPECT_NEAR(summary.p50Ns, 10'000, 10'000 / 16.0);
   EXPECT_NEAR(summary.p99Ns, 1'000'000, 1'000'000 / 16.0);
   EXPECT_EQ(StageTimes::Summarise(Stage::Echo).count, 0U);
   // Small and negative times land in exact buckets.
   StageTimes::Add(Stage::Echo, -5);
   StageTimes::Add(Stage::Echo, 3);
   EXPECT_EQ(StageTimes::Summarise(Stage::Echo).count, 2U);
   EXPECT_LE(StageTimes::Summarise(Stage::Echo).p99Ns, 3);

   const std::wstring table = StageTimes::Table();
   EXPECT_NE(table.find(L"Stage times: hand-over 100 messages, mean 19.9 us"), std::wstring::npos)
       << std::string(table.begin(), table.end());
   EXPECT_NE(table.find(L"Stage times: total 0 messages"), std::wstring::npos);
}

TEST_F(StageTimesTest, AMessageIsSentWithTheLastRecordPostedBeforeItsEchoEnded)
{
   StageTimes::CConnectionStamps stamps;
   // A handshake record, sent before any message.
   stamps.CipherTextPosted();
   stamps.CipherTextSent();

   // Message 0: three records, two sent before its echo ends, one after.
   stamps.Dispatched(0);
   stamps.TakenByPool(0);
   stamps.TakenByWorker(0);
   std::int64_t started = stamps.EchoStarting(0);
   for (int i = 0; i < 3; ++i)
   {
      stamps.CipherTextPosted();
   }
   stamps.CipherTextSent();
   stamps.CipherTextSent();
   stamps.Echoed(0, started);
   EXPECT_EQ(StageTimes::Summarise(Stage::Total).count, 0U);
   stamps.CipherTextSent();
   EXPECT_EQ(StageTimes::Summarise(Stage::Total).count, 1U);

   // Message 1: every record sent before its echo ends: counted at once.
   stamps.Dispatched(1);
   stamps.TakenByPool(1);
   stamps.TakenByWorker(1);
   started = stamps.EchoStarting(1);
   stamps.CipherTextPosted();
   stamps.CipherTextSent();
   stamps.Echoed(1, started);
   EXPECT_EQ(StageTimes::Summarise(Stage::Total).count, 2U);

   // Messages 2 and 3 echoed before any of their records is sent: both wait, and the sends
   // settle them in order.
   for (std::uint32_t sequence = 2; sequence < 4; ++sequence)
   {
      stamps.Dispatched(sequence);
      stamps.TakenByPool(sequence);
      stamps.TakenByWorker(sequence);
      started = stamps.EchoStarting(sequence);
      stamps.CipherTextPosted();
      stamps.Echoed(sequence, started);
   }
   EXPECT_EQ(StageTimes::Summarise(Stage::IOQueue).count, 2U);
   stamps.CipherTextSent();
   EXPECT_EQ(StageTimes::Summarise(Stage::IOQueue).count, 3U);
   stamps.CipherTextSent();
   EXPECT_EQ(StageTimes::Summarise(Stage::IOQueue).count, 4U);

   for (const Stage stage : {Stage::RequestPort, Stage::HandOver, Stage::InOrderWait, Stage::Echo})
   {
      EXPECT_EQ(StageTimes::Summarise(stage).count, 4U);
   }
   // A total spans at least the stages inside it.
   EXPECT_GE(StageTimes::Summarise(Stage::Total).meanNs, StageTimes::Summarise(Stage::Echo).meanNs);
}

// Under ThreadSanitizer: the worker's side and an I/O thread's sends on two threads; every
// message is counted once.
TEST_F(StageTimesTest, SendsOnAnotherThreadCountEveryMessageOnce)
{
   constexpr std::uint32_t kMessages = 5000;
   constexpr int kRecords = 3;
   StageTimes::CConnectionStamps stamps;
   std::atomic<std::uint64_t> posted{0};
   std::atomic<std::uint64_t> sent{0};
   std::thread sender(
       [&]
       {
          while (sent.load() < std::uint64_t{kMessages} * kRecords)
          {
             if (sent.load() < posted.load(std::memory_order_acquire))
             {
                stamps.CipherTextSent();
                sent.fetch_add(1);
             }
             else
             {
                std::this_thread::yield();
             }
          }
       });
   for (std::uint32_t sequence = 0; sequence < kMessages; ++sequence)
   {
      stamps.Dispatched(sequence);
      stamps.TakenByPool(sequence);
      stamps.TakenByWorker(sequence);
      const std::int64_t started = stamps.EchoStarting(sequence);
      for (int i = 0; i < kRecords; ++i)
      {
         stamps.CipherTextPosted();
         posted.fetch_add(1, std::memory_order_release);
      }
      stamps.Echoed(sequence, started);
      // At most 64 messages wait for their sends, as under the back-pressure bound.
      while (posted.load() - sent.load() > std::uint64_t{64} * kRecords)
      {
         std::this_thread::yield();
      }
   }
   sender.join();
   EXPECT_EQ(StageTimes::Summarise(Stage::Total).count, kMessages);
   EXPECT_EQ(StageTimes::Summarise(Stage::IOQueue).count, kMessages);
}

} // namespace
