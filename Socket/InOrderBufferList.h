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
   // `lock` is the owner's, so the owner's other state and the list change
   // under one lock; it must outlive the list.
   explicit CInOrderBufferList(Win32::CCriticalSection& lock);

   // The owner's thread, once nothing else can reach the list: traces and
   // releases every buffer still parked, lowest number first.
   ~CInOrderBufferList();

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
   bool IsEmpty() const { return m_list.empty(); }

private:
   CBuffer* TakeDue();
   void Park(CBuffer* buffer);

   std::uint32_t m_next = 0;
   // Map nodes come from a pool that keeps the nodes it gets back, so once
   // the list has parked as many buffers as it ever holds at a time, parking
   // allocates nothing.
   std::pmr::unsynchronized_pool_resource m_nodes;
   std::pmr::map<std::uint32_t, TReference<CBuffer>> m_list{&m_nodes};
   Win32::CCriticalSection& m_criticalSection;
};

} // namespace Velmora::Socket
