#include <Socket/InOrderBufferList.h>

#include <Socket/Buffer.h>
#include <Win32/Exception.h>

namespace Velmora::Socket
{

using Win32::CCriticalSection;
using Win32::CException;

CInOrderBufferList::CInOrderBufferList(CCriticalSection& lock) : m_criticalSection(lock) {}

CInOrderBufferList::~CInOrderBufferList()
{
   for (auto& [sequenceNumber, buffer] : m_list)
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
   }
}

void CInOrderBufferList::AddBuffer(CBuffer* buffer)
{
   CCriticalSection::Owner lock(m_criticalSection);
   Park(buffer);
}

CBuffer* CInOrderBufferList::GetNext()
{
   CCriticalSection::Owner lock(m_criticalSection);
   return TakeDue();
}

CBuffer* CInOrderBufferList::GetNext(CBuffer* buffer)
{
   CCriticalSection::Owner lock(m_criticalSection);
   if (buffer->GetSequenceNumber() == m_next)
   {
      return buffer;
   }
   Park(buffer);
   return TakeDue();
}

void CInOrderBufferList::ProcessBuffer()
{
   CCriticalSection::Owner lock(m_criticalSection);
   ++m_next;
}

CBuffer* CInOrderBufferList::ProcessAndGetNext()
{
   CCriticalSection::Owner lock(m_criticalSection);
   ++m_next;
   return TakeDue();
}

void CInOrderBufferList::Reset()
{
   m_next = 0;
   if (!m_list.empty())
   {
      throw CException(L"CInOrderBufferList::AddBuffer()", L"List not empty when reset!");
   }
}

// Caller holds the lock. Only the lowest parked number can be the due one.
CBuffer* CInOrderBufferList::TakeDue()
{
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

// Caller holds the lock.
void CInOrderBufferList::Park(CBuffer* buffer)
{
   // The holder adopts the reference only once the number is known to be
   // free, so that a refused buffer's reference stays with the caller.
   const auto [place, parked] = m_list.try_emplace(buffer->GetSequenceNumber());
   if (!parked)
   {
      throw CException(L"CInOrderBufferList::AddBuffer()", L"Element already in map!");
   }
   place->second = TReference<CBuffer>::Adopt(buffer);
}

} // namespace Velmora::Socket
