/*
 * Echoes each dispatched message on its own socket once the connection's list says it is due. The
 * list is looked up through the socket when the queue runs, so it must still be in its slot then.
 * Dispatch takes a pending-bytes charge and a buffer reference, and the write loop gives both
 * back.
 */
#include <fuzz/support/RecordingMessageSink.h>

#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/InOrderBufferList.h>
#include <Win32/Exception.h>
#include <Win32/NamedIndex.h>
#include <Win32/SharedCriticalSection.h>

#include <memory>

namespace EchoFramingFuzz
{

using Velmora::Socket::CAsyncSocket;
using Velmora::Socket::CBuffer;
using Velmora::Socket::CInOrderBufferList;

CRecordingMessageSink::CRecordingMessageSink(Velmora::Win32::ISharedCriticalSection& locks,
                                             Velmora::Win32::CNamedIndex& slotRegistry)
    : m_locks(locks),
      m_slot(static_cast<std::uint32_t>(slotRegistry.Add(L"CRecordingMessageSink - lists")))
{
}

void CRecordingMessageSink::OnConnectionEstablished(CAsyncSocket* socket, const CBuffer*,
                                                    Velmora::Kelvane::CSocketServer*)
{
   auto list = std::make_unique<CInOrderBufferList>(
       m_locks.GetCriticalSection(reinterpret_cast<std::uintptr_t>(socket)));
   // The new list already exists here, so a throw while making it leaves the slot untouched.
   delete GetPerConnectionData(socket);
   socket->SetUserData(m_slot, list.release());
}

void CRecordingMessageSink::OnSocketReleased(CAsyncSocket* socket)
{
   CInOrderBufferList* list = GetPerConnectionData(socket);
   socket->SetUserData(m_slot, nullptr);
   delete list;
}

CInOrderBufferList* CRecordingMessageSink::GetPerConnectionData(const CAsyncSocket* socket) const
{
   return static_cast<CInOrderBufferList*>(socket->GetUserData(m_slot));
}

// Nothing is queued for a close: the target closes the socket itself.
void CRecordingMessageSink::DispatchConnectionClosing(CAsyncSocket*) {}

void CRecordingMessageSink::DispatchMessageReady(CAsyncSocket* socket, CBuffer* buffer)
{
   socket->AddPendingBytes(kPendingBytesPerMessage);
   // ProcessDataStream drops its own reference after the dispatch.
   buffer->AddRef();
   m_queue.push_back({socket, buffer});
   ++dispatched;
   if (immediate)
   {
      RunWorkers();
   }
}

void CRecordingMessageSink::RunWorkers()
{
   std::vector<Item> items;
   // Messages queued while the loop runs land in the emptied m_queue and cannot invalidate the
   // iteration.
   items.swap(m_queue);
   for (const Item& item : items)
   {
      CInOrderBufferList& list = *GetPerConnectionData(item.socket);
      // If 8 is offered while 7 is due, GetNext returns null and the list keeps 8; offering 7 then
      // yields 7 and 8.
      for (CBuffer* next = list.GetNext(item.buffer); next != nullptr;
           next = list.ProcessAndGetNext())
      {
         try
         {
            item.socket->Write(reinterpret_cast<const char*>(next->GetData()), next->GetUsed());
         }
         catch (const Velmora::Win32::CException&)
         {
            // A connection already shut down takes no more echoes.
         }
         // Also reached after a caught CException, and for a parked refusal, which
         // RefuseConnection charged the same amount.
         item.socket->RemovePendingBytes(kPendingBytesPerMessage);
         next->Release();
      }
   }
}

} // namespace EchoFramingFuzz
