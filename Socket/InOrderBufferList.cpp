#include <Socket/InOrderBufferList.h>

#include <Socket/Buffer.h>
#include <Win32/Exception.h>

#include <utility>

namespace Velmora::Socket
{

using Win32::CCriticalSection;
using Win32::CException;

CInOrderBufferList::CInOrderBufferList(CCriticalSection& lock, Locking locking)
    : m_criticalSection(lock), m_takesTheLock(locking == Locking::TakesTheLock)
{
}

CInOrderBufferList::~CInOrderBufferList() noexcept
{
   const auto release = [](TReference<CBuffer>& buffer)
   {
      Win32::Output(L"~CInOrderBufferList() - Releasing buffer: " + buffer->DebugString());
      try
      {
         buffer.reset();
      }
      catch (...)
      {
         // A failing release must not keep the remaining buffers from going
         // back, nor leave this destructor.
      }
   };
   // Lowest number first: the due buffer among the parked ones.
   for (auto& [sequenceNumber, buffer] : m_list)
   {
      if (m_due && sequenceNumber > m_due->GetSequenceNumber())
      {
         release(m_due);
      }
      release(buffer);
   }
   if (m_due)
   {
      release(m_due);
   }
}

void CInOrderBufferList::AddBuffer(CBuffer* buffer)
{
   const auto lock = Enter(L"CInOrderBufferList::AddBuffer()");
   Park(buffer);
}

CBuffer* CInOrderBufferList::GetNext()
{
   const auto lock = Enter(L"CInOrderBufferList::GetNext()");
   return TakeDue();
}

CBuffer* CInOrderBufferList::GetNext(CBuffer* buffer)
{
   const auto lock = Enter(L"CInOrderBufferList::GetNext()");
   if (buffer->GetSequenceNumber() == m_next)
   {
      return buffer;
   }
   Park(buffer);
   return TakeDue();
}

void CInOrderBufferList::ProcessBuffer()
{
   const auto lock = Enter(L"CInOrderBufferList::ProcessBuffer()");
   Advance();
}

CBuffer* CInOrderBufferList::ProcessAndGetNext()
{
   const auto lock = Enter(L"CInOrderBufferList::ProcessAndGetNext()");
   Advance();
   return TakeDue();
}

void CInOrderBufferList::RefuseCallWithoutLock(const wchar_t* where)
{
   throw CException(where, L"Called without the owner's lock");
}

void CInOrderBufferList::Reset()
{
   ParkDueInMap();
   m_next = 0;
   if (!IsEmpty())
   {
      throw CException(L"CInOrderBufferList::AddBuffer()", L"List not empty when reset!");
   }
}

// Caller holds the lock (or, from Reset, nothing else reaches the list). The
// due slot holds only the buffer whose number is due: before another number
// becomes due, a buffer still in it (a caller that processed it without
// taking it, or a reset with buffers parked) stays parked under its number,
// in the map, as any other.
void CInOrderBufferList::ParkDueInMap()
{
   if (m_due)
   {
      const std::uint32_t number = m_due->GetSequenceNumber();
      m_list.try_emplace(number, std::move(m_due));
   }
}

// Caller holds the lock.
void CInOrderBufferList::Advance()
{
   ParkDueInMap();
   ++m_next;
}

// Caller holds the lock. Only the due slot or the lowest parked number can
// be the due one.
CBuffer* CInOrderBufferList::TakeDue()
{
   if (m_due)
   {
      return m_due.release();
   }
   if (m_list.empty())
   {
      return nullptr;
   }
   auto lowest = m_list.begin();
   if (lowest->first != m_next)
   {
      return nullptr;
   }
   CBuffer* buffer = lowest->second.release();
   m_list.erase(lowest);
   return buffer;
}

// Caller holds the lock. The due buffer goes into its slot, the others into
// the map.
void CInOrderBufferList::Park(CBuffer* buffer)
{
   const std::uint32_t number = buffer->GetSequenceNumber();
   if (number == m_next && !m_due && (m_list.empty() || !m_list.contains(number)))
   {
      m_due = TReference<CBuffer>::Adopt(buffer);
      return;
   }
   if (m_due && m_due->GetSequenceNumber() == number)
   {
      throw CException(L"CInOrderBufferList::AddBuffer()", L"Element already in map!");
   }
   // The holder adopts the reference only once the number is known to be
   // free, so that a refused buffer's reference stays with the caller.
   const auto [place, parked] = m_list.try_emplace(number);
   if (!parked)
   {
      throw CException(L"CInOrderBufferList::AddBuffer()", L"Element already in map!");
   }
   place->second = TReference<CBuffer>::Adopt(buffer);
}

} // namespace Velmora::Socket
