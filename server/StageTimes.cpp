/*
 * Gathers how long messages spend in each stage into process-wide histograms and prints them as a
 * table. Stamps live in a slot picked by sequence number, and as a message moves from dispatch to
 * pool, worker and echo, the gaps between them go to Add. The last leg works by counting: an
 * echoed message waits in a ring until as many records are sent as had been posted when its echo
 * ended.
 */
#include <server/StageTimes.h>

#include <Platform/Sync/Futex.h>

#include <bit>
#include <cstdio>

namespace Velmora::Kelvane::StageTimes
{

namespace
{

// Log-linear buckets: values below 16 ns each have their own; above, every power of two is
// split into 16, so a bucket is at most 1/16 of its values wide.
constexpr std::uint32_t kSubBuckets = 16;
// The highest exponent, 63, gives (63 - 3) * 16 + 15 = 975, the last index.
constexpr std::uint32_t kBuckets = (64 - 3) * kSubBuckets;

// The top bit's position picks a group of 16 and the four bits below it the place inside. For 100
// ns the exponent is 6, 100 >> 2 is 25 and its low four bits are 9, so the bucket is 3 * 16 + 9 =
// 57.
std::uint32_t BucketOf(std::uint64_t ns) noexcept
{
   if (ns < kSubBuckets)
   {
      return static_cast<std::uint32_t>(ns);
   }
   const std::uint32_t exponent = 63 - static_cast<std::uint32_t>(std::countl_zero(ns));
   const auto mantissa = static_cast<std::uint32_t>((ns >> (exponent - 4)) & (kSubBuckets - 1));
   return (exponent - 3) * kSubBuckets + mantissa;
}

// The middle of a bucket's values.
double MiddleOf(std::uint32_t bucket) noexcept
{
   if (bucket < kSubBuckets)
   {
      return bucket;
   }
   const std::uint32_t exponent = bucket / kSubBuckets + 3;
   // Puts back the top bit that BucketOf masked off: bucket 57 starts at (16 + 9) << 2 = 100, and
   // half its width of 4 makes the middle 102.
   const std::uint64_t low = (std::uint64_t{kSubBuckets} + bucket % kSubBuckets) << (exponent - 4);
   return static_cast<double>(low) + static_cast<double>(std::uint64_t{1} << (exponent - 4)) / 2;
}

struct Histogram
{
   std::atomic<std::uint64_t> count{0};
   std::atomic<std::uint64_t> sumNs{0};
   std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
};

std::array<Histogram, static_cast<std::size_t>(Stage::kCount)> g_stages;

constexpr const wchar_t* kStageNames[] = {L"request port", L"hand-over", L"in-order wait",
                                          L"echo",         L"I/O queue", L"total"};
// Catches a stage added without a name; the names' order is not checked and must follow the enum.
static_assert(std::size(kStageNames) == static_cast<std::size_t>(Stage::kCount));

// Walks up the buckets until more than `rank` values are behind it: with 4 values and 0.5 the rank
// is 2, so the third smallest decides.
double Percentile(const Histogram& histogram, std::uint64_t count, double fraction) noexcept
{
   const auto rank = static_cast<std::uint64_t>(static_cast<double>(count) * fraction);
   std::uint64_t seen = 0;
   for (std::uint32_t bucket = 0; bucket < kBuckets; ++bucket)
   {
      seen += histogram.buckets[bucket].load(std::memory_order_relaxed);
      if (seen > rank)
      {
         return MiddleOf(bucket);
      }
   }
   return 0;
}

} // namespace

void Add(Stage stage, std::int64_t ns) noexcept
{
   const std::uint64_t value = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
   Histogram& histogram = g_stages[static_cast<std::size_t>(stage)];
   histogram.buckets[BucketOf(value)].fetch_add(1, std::memory_order_relaxed);
   histogram.sumNs.fetch_add(value, std::memory_order_relaxed);
   histogram.count.fetch_add(1, std::memory_order_relaxed);
}

Summary Summarise(Stage stage) noexcept
{
   const Histogram& histogram = g_stages[static_cast<std::size_t>(stage)];
   Summary summary;
   // Summed from the buckets, not read from histogram.count, so that Percentile's ranks fit the
   // buckets even while an Add is between its steps.
   std::uint64_t count = 0;
   for (const auto& bucket : histogram.buckets)
   {
      count += bucket.load(std::memory_order_relaxed);
   }
   if (count == 0)
   {
      return summary;
   }
   summary.count = count;
   summary.meanNs = static_cast<double>(histogram.sumNs.load(std::memory_order_relaxed)) /
                    static_cast<double>(histogram.count.load(std::memory_order_relaxed));
   summary.p50Ns = Percentile(histogram, count, 0.5);
   summary.p99Ns = Percentile(histogram, count, 0.99);
   return summary;
}

void Reset() noexcept
{
   for (Histogram& histogram : g_stages)
   {
      for (auto& bucket : histogram.buckets)
      {
         bucket.store(0, std::memory_order_relaxed);
      }
      histogram.sumNs.store(0, std::memory_order_relaxed);
      histogram.count.store(0, std::memory_order_relaxed);
   }
}

std::wstring Table()
{
   std::wstring table;
   for (std::size_t stage = 0; stage < static_cast<std::size_t>(Stage::kCount); ++stage)
   {
      const Summary summary = Summarise(static_cast<Stage>(stage));
      wchar_t line[160];
      std::swprintf(line, std::size(line),
                    L"Stage times: %ls %llu messages, mean %.1f us, p50 %.1f us, p99 %.1f us\n",
                    kStageNames[stage], static_cast<unsigned long long>(summary.count),
                    summary.meanNs / 1000, summary.p50Ns / 1000, summary.p99Ns / 1000);
      table += line;
   }
   return table;
}

void CConnectionStamps::Dispatched(std::uint32_t sequence) noexcept
{
   SlotOf(sequence).dispatched.store(Platform::Futex::Now(), std::memory_order_relaxed);
}

void CConnectionStamps::TakenByPool(std::uint32_t sequence) noexcept
{
   SlotOf(sequence).pool.store(Platform::Futex::Now(), std::memory_order_relaxed);
}

void CConnectionStamps::TakenByWorker(std::uint32_t sequence) noexcept
{
   const std::int64_t now = Platform::Futex::Now();
   Slot& slot = SlotOf(sequence);
   const std::int64_t pool = slot.pool.load(std::memory_order_relaxed);
   slot.worker.store(now, std::memory_order_relaxed);
   Add(Stage::RequestPort, pool - slot.dispatched.load(std::memory_order_relaxed));
   Add(Stage::HandOver, now - pool);
}

std::int64_t CConnectionStamps::EchoStarting(std::uint32_t sequence) noexcept
{
   const std::int64_t now = Platform::Futex::Now();
   Add(Stage::InOrderWait, now - SlotOf(sequence).worker.load(std::memory_order_relaxed));
   return now;
}

void CConnectionStamps::Echoed(std::uint32_t sequence, std::int64_t startedNs) noexcept
{
   const std::int64_t now = Platform::Futex::Now();
   Add(Stage::Echo, now - startedNs);
   // The dispatch stamp is copied because message `sequence` + 128 reuses the slot. With 3 records
   // posted so far, this message completes once m_sent reaches 3.
   const Awaiting awaiting{m_posted.load(std::memory_order_acquire), now,
                           SlotOf(sequence).dispatched.load(std::memory_order_relaxed)};
   const std::lock_guard lock(m_lock);
   if (m_awaitingCount == kSlots)
   {
      // The echo time is already added; only the I/O queue and total times of this message are
      // lost.
      return;
   }
   m_awaiting[(m_first + m_awaitingCount) % kSlots] = awaiting;
   ++m_awaitingCount;
   // Its records may all have been sent already.
   CompleteSentLocked(now);
}

void CConnectionStamps::CipherTextPosted() noexcept
{
   // Each record that CipherTextSent counts must be counted here too, or m_sent would run ahead
   // and complete messages early.
   m_posted.fetch_add(1, std::memory_order_acq_rel);
}

void CConnectionStamps::CipherTextSent() noexcept
{
   // Read before the lock, so waiting for it is not measured. An Echoed that gets in first may
   // hold a later time; Add counts that negative gap as 0.
   const std::int64_t now = Platform::Futex::Now();
   const std::lock_guard lock(m_lock);
   ++m_sent;
   CompleteSentLocked(now);
}

void CConnectionStamps::CompleteSentLocked(std::int64_t now) noexcept
{
   // One send can complete several messages, or none if the oldest still waits for records.
   while (m_awaitingCount != 0 && m_awaiting[m_first].posted <= m_sent)
   {
      const Awaiting& done = m_awaiting[m_first];
      Add(Stage::IOQueue, now - done.echoed);
      Add(Stage::Total, now - done.dispatched);
      m_first = (m_first + 1) % kSlots;
      --m_awaitingCount;
   }
}

} // namespace Velmora::Kelvane::StageTimes
