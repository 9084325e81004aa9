#include <Socket/InOrderBufferList.h>

#include <Socket/Buffer.h>
#include <Win32/Exception.h>

namespace Velmora::Socket
{

using Win32::CCriticalSection;
using Win32::CException;

CInOrderBufferList::CInOrderBufferList(CCriticalSection& lock, Locking locking)
    : m_criticalSection(lock), m_takesTheLock(locking == Locking::TakesTheLock)
{
}

CInOrderBufferList::~CInOrderBufferList()
{
   for (auto& [sequenceNumber, buffer] : m_list)
   {
      Win32::Output(L"~CInOrderBufferList() - Releasing buffer: " + buffer->DebugString());
      try
      {
         buffer->Release();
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
   ++m_next;
}

CBuffer* CInOrderBufferList::ProcessAndGetNext()
{
   const auto lock = Enter(L"CInOrderBufferList::ProcessAndGetNext()");
   ++m_next;
   return TakeDue();
}

CCriticalSection::ConditionalOwner CInOrderBufferList::Enter(const wchar_t* where)
{
   if (!m_takesTheLock && !m_criticalSection.IsHeldByThisThread())
   {
      throw CException(where, L"Called without the owner's lock");
   }
   return {m_criticalSection, m_takesTheLock};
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
   CBuffer* buffer = lowest->second;
   m_list.erase(lowest);
   return buffer;
}

// Caller holds the lock.
void CInOrderBufferList::Park(CBuffer* buffer)
{
   if (!m_list.try_emplace(buffer->GetSequenceNumber(), buffer).second)
   {
      throw CException(L"CInOrderBufferList::AddBuffer()", L"Element already in map!");
   }
}

} // namespace Velmora::Socket
