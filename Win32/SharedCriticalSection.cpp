/*
 * Spreads any number of keys over a fixed array of locks: equal keys always get the same lock, and
 * different keys may share one. String and integer keys are reduced modulo the number of locks and
 * passed to the index overload, which checks the range and returns the lock without entering it.
 * The instrumented class keeps one counter per lock and prints the totals when it is destroyed.
 */
#include <Win32/SharedCriticalSection.h>

#include <Win32/Exception.h>

#include <algorithm>
#include <cstdio>

namespace Velmora::Win32
{

namespace
{

std::uint32_t CheckedNumLocks(std::uint32_t numLocks)
{
   // Zero must be refused: the key overloads take a remainder by this number.
   if (numLocks == 0)
   {
      throw CException(L"CSharedCriticalSection::CSharedCriticalSection()", L"numLocks can't be 0");
   }
   return numLocks;
}

} // namespace

CSharedCriticalSection::CSharedCriticalSection(std::uint32_t numLocks, std::uint32_t multiplier)
    : m_numLocks(CheckedNumLocks(numLocks)), m_multiplier(multiplier),
      m_locks(std::make_unique<CCriticalSection[]>(numLocks))
{
}

CCriticalSection& CSharedCriticalSection::GetCriticalSection(std::uint32_t index)
{
   if (index >= m_numLocks)
   {
      throw CException(L"CSharedCriticalSection::GetCriticalSection()", L"Key too large");
   }
   return m_locks[index];
}

CCriticalSection& CSharedCriticalSection::GetCriticalSection(const std::wstring& key)
{
   std::uint32_t hash = 0;
   for (const wchar_t c : key)
   {
      // Unsigned arithmetic, so long keys wrap harmlessly. With multiplier 31 and 16 locks, "ab"
      // gives 97 * 31 + 98 = 3105 and so lock 1; an empty key gives lock 0.
      hash = hash * m_multiplier + static_cast<std::uint32_t>(c);
   }
   return GetCriticalSection(static_cast<std::uint32_t>(hash % m_numLocks));
}

CCriticalSection& CSharedCriticalSection::GetCriticalSection(std::uintptr_t key)
{
   // The remainder uses the whole key before narrowing. The cast also picks the index overload;
   // without it this method would call itself.
   return GetCriticalSection(static_cast<std::uint32_t>(key % m_numLocks));
}

CInstrumentedSharedCriticalSection::CInstrumentedSharedCriticalSection(std::uint32_t numLocks,
                                                                       std::uint32_t multiplier)
    : CSharedCriticalSection(numLocks, multiplier),
      m_counts(std::make_unique<std::atomic<std::uint32_t>[]>(numLocks))
{
}

CInstrumentedSharedCriticalSection::~CInstrumentedSharedCriticalSection()
{
   const std::string report = Report();
   std::fwrite(report.data(), 1, report.size(), stdout);
   std::fflush(stdout);
}

CCriticalSection& CInstrumentedSharedCriticalSection::GetCriticalSection(std::uint32_t index)
{
   // Comes first because it throws for an index out of range, before m_counts is touched.
   CCriticalSection& section = CSharedCriticalSection::GetCriticalSection(index);
   m_counts[index].fetch_add(1, std::memory_order_relaxed);
   return section;
}

std::string CInstrumentedSharedCriticalSection::Report() const
{
   std::string report;
   std::uint32_t minimum = UINT32_MAX;
   std::uint32_t maximum = 0;
   std::uint64_t total = 0;
   for (std::uint32_t i = 0; i < NumLocks(); ++i)
   {
      // Relaxed loads: with lookups still running, the report is no single snapshot.
      const std::uint32_t count = m_counts[i].load(std::memory_order_relaxed);
      minimum = std::min(minimum, count);
      maximum = std::max(maximum, count);
      total += count;
      report += std::to_string(i) + "\t- " + std::to_string(count) + "\n";
   }
   report += "Min: " + std::to_string(minimum) + "\n";
   report += "Max: " + std::to_string(maximum) + "\n";
   // Whole-number division: counts 1, 2 and 2 average 1.
   report += "Ave: " + std::to_string(total / NumLocks()) + "\n";
   return report;
}

} // namespace Velmora::Win32
