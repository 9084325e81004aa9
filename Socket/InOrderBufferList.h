#pragma once

// Hands numbered buffers back strictly in the order 0, 1, 2, ... of their
// sequence numbers, however they arrive. Completions of one socket come out
// of the completion port on whichever I/O thread the system picks, and
// writes may be requested from several threads; this list restores the
// order the stream was numbered in.
//
// The list owns one reference of every parked buffer: the caller's reference
// passes to the list when a buffer is parked and back to the caller when the
// list hands the buffer out. The list never takes a reference of its own.

#include <Socket/Buffer.h>
#include <Socket/Reference.h>
#include <Win32/CriticalSection.h>

#include <cstdint>
#include <map>
#include <memory_resource>

namespace Velmora::Socket
{

class CInOrderBufferList
{
public:
   // Who takes the lock for a call of the list.
   enum class Locking
   {
      // Every call takes it (again, if the caller holds it already).
      TakesTheLock,
      // The owner makes every call with the lock held, so the list takes it
      // no second time (a recursive enter and leave per call saved); "any
      // thread" below then means any thread holding it. A call without it
      // is refused: it throws CException(the call, "Called without the
      // owner's lock") and changes nothing.
      CallerHoldsTheLock,
   };

   // `lock` is the owner's, so the owner's other state and the list change
   // under one lock; it must outlive the list.
   explicit CInOrderBufferList(Win32::CCriticalSection& lock,
                               Locking locking = Locking::TakesTheLock);

   // The owner's thread, once nothing else can reach the list: traces and
   // releases every buffer still parked, lowest number first (so that no
   // holder is left to throw when the members go).
   ~CInOrderBufferList() noexcept;

   CInOrderBufferList(const CInOrderBufferList&) = delete;
   CInOrderBufferList& operator=(const CInOrderBufferList&) = delete;

   // Any thread: parks the buffer (and its reference) under its sequence
   // number. Throws CException("CInOrderBufferList::AddBuffer()", "Element
   // already in map!") when that number is parked; the reference then stays
   // with the caller.
   void AddBuffer(CBuffer* buffer);

   // Any thread: the due buffer if it is parked (its reference passes to the
   // caller), otherwise null. Does not advance.
   CBuffer* GetNext();

   // Any thread: the buffer itself if it is due; otherwise parks it as
   // AddBuffer does and returns what GetNext() would. Does not advance.
   CBuffer* GetNext(CBuffer* buffer);

   // Any thread: the due buffer has been dealt with; the next one is due.
   void ProcessBuffer();

   // Any thread: ProcessBuffer(), then GetNext().
   CBuffer* ProcessAndGetNext();

   // The owner's thread, while nothing else can reach the list (takes no
   // lock): number 0 is due again. Throws CException when buffers are still
   // parked; they stay parked.
   void Reset();

   // The owner's thread, while nothing else can reach the list (no lock).
   bool IsEmpty() const { return !m_due && m_list.empty(); }

private:
   // Takes the lock for one call, or checks that the caller holds it. Inline:
   // it runs on every call.
   Win32::CCriticalSection::ConditionalOwner Enter(const wchar_t* where)
   {
      if (!m_takesTheLock && !m_criticalSection.IsHeldByThisThread())
      {
         RefuseCallWithoutLock(where);
      }
      return {m_criticalSection, m_takesTheLock};
   }
   [[noreturn]] static void RefuseCallWithoutLock(const wchar_t* where);
   CBuffer* TakeDue();
   void Park(CBuffer* buffer);
   void Advance();
   void ParkDueInMap();

   std::uint32_t m_next = 0;
   // The parked buffer whose number is due, beside the map: a buffer parked
   // when it is due and taken at once (the connector's queue and pump, every
   // record) costs no map node.
   TReference<CBuffer> m_due;
   // Map nodes come from a pool that keeps the nodes it gets back, so once
   // the list has parked as many buffers as it ever holds at a time, parking
   // allocates nothing.
   std::pmr::unsynchronized_pool_resource m_nodes;
   std::pmr::map<std::uint32_t, TReference<CBuffer>> m_list{&m_nodes};
   Win32::CCriticalSection& m_criticalSection;
   const bool m_takesTheLock;
};

} // namespace Velmora::Socket
