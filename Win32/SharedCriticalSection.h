#pragma once

// A fixed pool of critical sections shared by any number of objects: an object
// finds "its" lock by handing a key (in the server, its own address) to the
// pool. Objects whose keys map to the same lock share it, so the number of
// locks stays fixed however many objects exist. Locks are recursive, which
// matters because code holding one object's lock may take another object's
// lock that turns out to be the same one.

#include <Win32/CriticalSection.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Velmora::Win32
{

// Lookups never change the pool: any thread may call them at any time. The
// locks returned belong to the pool and live as long as it does.
class ISharedCriticalSection
{
public:
   virtual ~ISharedCriticalSection() = default;

   // The lock at that position; throws CException when index >= the pool size.
   virtual CCriticalSection& GetCriticalSection(std::uint32_t index) = 0;

   // The lock for a text key (a multiplicative hash of its characters).
   virtual CCriticalSection& GetCriticalSection(const std::wstring& key) = 0;

   // The lock for a numeric key, usually an object's address.
   virtual CCriticalSection& GetCriticalSection(std::uintptr_t key) = 0;
};

class CSharedCriticalSection : public ISharedCriticalSection
{
public:
   // Throws CException when numLocks is 0 (nothing is allocated then).
   CSharedCriticalSection(std::uint32_t numLocks, std::uint32_t multiplier);

   CSharedCriticalSection(const CSharedCriticalSection&) = delete;
   CSharedCriticalSection& operator=(const CSharedCriticalSection&) = delete;

   // Both keyed lookups go through this one by virtual dispatch, so an
   // override sees every lookup.
   CCriticalSection& GetCriticalSection(std::uint32_t index) override;

   // hash = hash * multiplier + character, wrapping in 32 bits; the lock is
   // hash mod numLocks. An empty key gives lock 0.
   CCriticalSection& GetCriticalSection(const std::wstring& key) override;

   // The lock at key mod numLocks. Addresses are 64 bits wide here and are
   // used whole, so two objects share a lock exactly when their addresses
   // are congruent modulo numLocks.
   CCriticalSection& GetCriticalSection(std::uintptr_t key) override;

protected:
   std::uint32_t NumLocks() const { return m_numLocks; }

private:
   const std::uint32_t m_numLocks;
   const std::uint32_t m_multiplier;
   std::unique_ptr<CCriticalSection[]> m_locks;
};

// Counts how often each lock is looked up and writes a report of the counts
// to standard output when destroyed. The counts are statistics: concurrent
// lookups are counted without ordering.
class CInstrumentedSharedCriticalSection : public CSharedCriticalSection
{
public:
   CInstrumentedSharedCriticalSection(std::uint32_t numLocks, std::uint32_t multiplier);

   // Writes Report() to standard output (8-bit text, not the trace).
   ~CInstrumentedSharedCriticalSection() override;

   using CSharedCriticalSection::GetCriticalSection;

   CCriticalSection& GetCriticalSection(std::uint32_t index) override;

   // One line "index\t- count" per lock, then "Min: ", "Max: " and "Ave: "
   // (sum divided by the number of locks, rounded down), each line ended.
   std::string Report() const;

private:
   std::unique_ptr<std::atomic<std::uint32_t>[]> m_counts;
};

} // namespace Velmora::Win32
