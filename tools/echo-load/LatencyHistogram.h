#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Log-linear histogram of latencies in nanoseconds: 64 sub-buckets for every
// power of two, so every percentile is within about 1.6 % of the real value.
// One per load thread; merged after the run.
class LatencyHistogram
{
public:
   void Record(std::uint64_t nanoseconds)
   {
      ++m_counts[IndexOf(nanoseconds)];
      ++m_total;
   }

   void Merge(const LatencyHistogram& other)
   {
      for (std::size_t i = 0; i < m_counts.size(); ++i)
      {
         m_counts[i] += other.m_counts[i];
      }
      m_total += other.m_total;
   }

   std::uint64_t Count() const { return m_total; }

   // The value below which the given fraction (0..1) of the samples lie.
   std::uint64_t Percentile(double fraction) const
   {
      if (m_total == 0)
      {
         return 0;
      }
      const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(m_total));
      std::uint64_t seen = 0;
      for (std::size_t i = 0; i < m_counts.size(); ++i)
      {
         seen += m_counts[i];
         if (seen > wanted || seen == m_total)
         {
            return ValueOf(i);
         }
      }
      return ValueOf(m_counts.size() - 1);
   }

private:
   static constexpr unsigned kSubBits = 6;
   static constexpr unsigned kSub = 1U << kSubBits;
   static constexpr unsigned kExponents = 44; // up to about 4.8 hours

   static std::size_t IndexOf(std::uint64_t v)
   {
      if (v < kSub)
      {
         return static_cast<std::size_t>(v);
      }
      const unsigned exponent = 63U - static_cast<unsigned>(__builtin_clzll(v));
      if (exponent >= kExponents)
      {
         return kExponents * kSub - 1;
      }
      const unsigned sub = static_cast<unsigned>(v >> (exponent - kSubBits)) & (kSub - 1);
      return (exponent - kSubBits + 1) * kSub + sub;
   }

   static std::uint64_t ValueOf(std::size_t index)
   {
      if (index < kSub)
      {
         return index;
      }
      const std::uint64_t exponent = index / kSub + kSubBits - 1;
      const std::uint64_t sub = index % kSub;
      // The middle of the bucket.
      const std::uint64_t low = (1ULL << exponent) + (sub << (exponent - kSubBits));
      return low + (1ULL << (exponent - kSubBits)) / 2;
   }

   std::array<std::uint64_t, std::size_t{kExponents} * kSub> m_counts{};
   std::uint64_t m_total = 0;
};
