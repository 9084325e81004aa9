#include <Socket/ConnectionManager.h>

#include <Platform/IO/OverlappedSocket.h>
#include <Platform/System/Error.h>
#include <Socket/AddressText.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionTimer.h>
#include <Socket/IOPool.h>
#include <Socket/Reference.h>
#include <Win32/Exception.h>

#include <algorithm>
#include <utility>

namespace Velmora::Socket
{

namespace
{

bool IsImmediateFailure(std::uint32_t error)
{
   return error != 0 && error != Platform::kWSA_IO_PENDING;
}

// The socket and buffer references that one packet holds. They are taken
// before the packet is posted, as its completion may run on another thread at
// once; PassOn() hands them to the packet (or to the list that parks it until
// it is sent), and a packet that never comes about gives them back.
class PacketReferences
{
public:
   // Takes both references and marks the buffer as `operation` on `socket`.
   PacketReferences(CAsyncSocket* socket, CBuffer* buffer, std::uint32_t operation)
       : m_socket(TReference<CAsyncSocket>::AddRef(socket))
   {
      buffer->SetOperation(operation);
      buffer->SetSocket(socket);
      m_buffer = TReference<CBuffer>::AddRef(buffer);
   }

   // Takes over the references that came with a parked packet.
   static PacketReferences Adopt(CAsyncSocket* socket, CBuffer* buffer) noexcept
   {
      return PacketReferences(TReference<CAsyncSocket>::Adopt(socket),
                              TReference<CBuffer>::Adopt(buffer));
   }

   void PassOn() noexcept
   {
      m_socket.release();
      m_buffer.release();
   }

   // Gives them back now, the socket's first.
   void GiveBack()
   {
      m_socket.reset();
      m_buffer.reset();
   }

private:
   PacketReferences(TReference<CAsyncSocket> socket, TReference<CBuffer> buffer) noexcept
       : m_socket(std::move(socket)), m_buffer(std::move(buffer))
   {
   }

   TReference<CAsyncSocket> m_socket;
   TReference<CBuffer> m_buffer;
};

} // namespace

// CConnectionCallbacks

void CConnectionCallbacks::OnError(CAsyncSocket*, const std::wstring&) {}

void CConnectionCallbacks::OnOutgoingConnectionEstablished(CAsyncSocket*, const InternetAddress&,
                                                           std::uintptr_t)
{
}

void CConnectionCallbacks::OnConnectionClientClose(CAsyncSocket*) {}

void CConnectionCallbacks::OnConnectionReset(CAsyncSocket*, std::uint32_t) {}

bool CConnectionCallbacks::OnConnectionClosing(CAsyncSocket*)
{
   return false;
}

void CConnectionCallbacks::OnConnectionClosed(CAsyncSocket*) {}

void CConnectionCallbacks::OnSocketReleased(CAsyncSocket*) {}

void CConnectionCallbacks::OnConnectionError(ConnectionErrorSource, CAsyncSocket*, CBuffer*,
                                             std::uint32_t)
{
}

bool CConnectionCallbacks::AllowShutdown(CAsyncSocket*, ShutdownHow)
{
   return true;
}

bool CConnectionCallbacks::AllowClose(CAsyncSocket*)
{
   return true;
}

bool CConnectionCallbacks::FilterReadRequest(CAsyncSocket*, CBuffer*&)
{
   return true;
}

bool CConnectionCallbacks::FilterReadCompleted(CAsyncSocket*, CBuffer*&)
{
   return true;
}

bool CConnectionCallbacks::FilterWriteRequest(CAsyncSocket*, CBuffer*&)
{
   return true;
}

bool CConnectionCallbacks::FilterWriteCompleted(CAsyncSocket*, CBuffer*&)
{
   return true;
}

bool CConnectionCallbacks::MayHoldBackRead(CAsyncSocket*)
{
   return true;
}

void CConnectionCallbacks::ReadCompleted(CAsyncSocket*, CBuffer*) {}

void CConnectionCallbacks::WriteCompleted(CAsyncSocket* socket, CBuffer* buffer)
{
   if (buffer->GetUsed() != buffer->GetWSABUF()->len)
   {
      OnError(socket, L"CAsyncSocketConnectionManager::WriteCompleted - Socket write where not "
                      L"all data was written");
   }
}

// CAsyncSocketConnectionManager

CAsyncSocketConnectionManager::CAsyncSocketConnectionManager(IIOPool& ioPool,
                                                             CAsyncSocketAllocator& socketAllocator,
                                                             CBufferAllocator& bufferAllocator,
                                                             bool useZeroByteReads,
                                                             std::uint32_t maxPendingBytes)
    : m_iocp(ioPool), m_socketAllocator(socketAllocator), m_bufferAllocator(bufferAllocator),
      m_useZeroByteReads(useZeroByteReads), m_maxPendingBytes(maxPendingBytes)
{
}

CAsyncSocketConnectionManager::~CAsyncSocketConnectionManager() = default;

void CAsyncSocketConnectionManager::OnError(const std::wstring&) {}

CBuffer* CAsyncSocketConnectionManager::AllocateBuffer()
{
   return m_bufferAllocator.Allocate();
}

CAsyncSocket* CAsyncSocketConnectionManager::AllocateSocket(Platform::SocketHandle socket)
{
   // Not yet accepted: should the association fail, the last reference
   // resets the connection and returns the socket to the pool.
   auto pSocket = TReference<CAsyncSocket>::Adopt(m_socketAllocator.Allocate(*this, socket));
   pSocket->SetPendingBytesBound(m_maxPendingBytes);
   m_iocp.AssociateDevice(socket, pSocket->GetCompletionKey());
   return pSocket.release();
}

Platform::SocketHandle CAsyncSocketConnectionManager::CreateOutboundSocket()
{
   const Platform::SocketHandle socket = Platform::CreateStreamSocket();
   if (socket == Platform::kInvalidSocket)
   {
      throw Win32::CWin32Exception(L"CSocket::CreateOutboundSocket()", Platform::GetLastError());
   }
   return socket;
}

CAsyncSocket* CAsyncSocketConnectionManager::Connect(const InternetAddress& address,
                                                     std::uintptr_t userData)
{
   CSocket connection(CreateOutboundSocket());
   connection.Connect(address);
   // Closed again should the announcement fail: nobody else would.
   auto pSocket = TReference<CAsyncSocket>::Adopt(AllocateSocket(connection.Detach()));
   pSocket->SetAccepted();
   OnOutgoingConnectionEstablished(pSocket.get(), address, userData);
   return pSocket.release();
}

void CAsyncSocketConnectionManager::PostOperation(CAsyncSocket* socket, CBuffer* buffer,
                                                  IOOperation operation)
{
   PacketReferences references(socket, buffer, operation);
   const bool write = operation == OpWriteRequest;
   const std::uint32_t pending = write ? buffer->GetUsed() : 0;
   socket->AddPendingBytes(pending);
   if (write)
   {
      socket->WriteRequestPosted();
   }
   try
   {
      m_iocp.Dispatch(socket->GetCompletionKey(), static_cast<Platform::Overlapped*>(buffer),
                      buffer->GetUsed());
   }
   catch (...)
   {
      socket->RemovePendingBytes(pending);
      if (write)
      {
         socket->WriteRequestTaken();
      }
      throw;
   }
   references.PassOn();
}

void CAsyncSocketConnectionManager::ResumeRead(CAsyncSocket* socket)
{
   const auto pBuffer = TReference<CBuffer>::Adopt(socket->TakeHeldBackRead());
   if (!pBuffer)
   {
      // Another drain has posted it already.
      return;
   }
   try
   {
      // On a socket closed meanwhile the receive fails at once and gives its
      // references back.
      PostOperation(socket, pBuffer.get(), OpReadRequest);
   }
   catch (const Win32::CException& e)
   {
      OnError(L"CAsyncSocketConnectionManager::ResumeRead() - Exception: " + e.Where() + L" - " +
              e.Message());
   }
   catch (...)
   {
      OnError(L"CAsyncSocketConnectionManager::ResumeRead() - Unexpected exception");
   }
}

void CAsyncSocketConnectionManager::PostReadRequest(CAsyncSocket* socket)
{
   const auto pBuffer = TReference<CBuffer>::Adopt(AllocateBuffer());
   PostOperation(socket, pBuffer.get(), OpReadRequest);
}

void CAsyncSocketConnectionManager::PostReadRequest(CAsyncSocket* socket, CBuffer* buffer)
{
   PostOperation(socket, buffer, OpReadRequest);
}

void CAsyncSocketConnectionManager::PostFilteredReadCompleted(CAsyncSocket* socket, CBuffer* buffer)
{
   buffer->SetSequenceNumber(socket->GetNextSequenceNumber(2));
   PostOperation(socket, buffer, OpFilteredReadCompleted);
}

void CAsyncSocketConnectionManager::PostWriteRequest(CAsyncSocket* socket, CBuffer* buffer)
{
   socket->IncrementOutstandingWrites();
   buffer->SetSequenceNumber(socket->GetNextSequenceNumber(3));
   PostOperation(socket, buffer, OpWriteRequest);
}

void CAsyncSocketConnectionManager::PostFilteredWriteCompleted(CAsyncSocket* socket,
                                                               CBuffer* buffer)
{
   PostOperation(socket, buffer, OpFilteredWriteCompleted);
}

void CAsyncSocketConnectionManager::Read(CAsyncSocket* socket, CBuffer* buffer)
{
   if (!FilterReadRequest(socket, buffer))
   {
      return;
   }

   const auto reference = buffer != nullptr ? TReference<CBuffer>::AddRef(buffer)
                                            : TReference<CBuffer>::Adopt(AllocateBuffer());
   PostOperation(socket, reference.get(),
                 m_useZeroByteReads ? OpZeroByteReadRequest : OpReadRequest);
}

void CAsyncSocketConnectionManager::Write(CAsyncSocket* socket, CBuffer* buffer)
{
   // Numbered before the filter sees it, so a filter that consumes the
   // buffer still leaves the numbering intact.
   buffer->SetSequenceNumber(socket->GetNextSequenceNumber(1));

   if (FilterWriteRequest(socket, buffer))
   {
      PostOperation(socket, buffer, OpWriteRequest);
   }
}

void CAsyncSocketConnectionManager::Write(CAsyncSocket* socket, const char* data,
                                          std::uint32_t dataLength)
{
   try
   {
      do
      {
         const auto pBuffer = TReference<CBuffer>::Adopt(AllocateBuffer());
         const std::uint32_t chunk = std::min(dataLength, pBuffer->GetSize());
         pBuffer->AddData(data, chunk);
         // Each piece counts as a write of its own, so the count cannot
         // reach 0 (and complete a deferred shutdown) between pieces.
         socket->IncrementOutstandingWrites();
         Write(socket, pBuffer.get());
         data += chunk;
         dataLength -= chunk;
      } while (dataLength != 0);
   }
   catch (...)
   {
      // The caller's outstanding write is balanced on every path.
      socket->WriteCompleted();
      throw;
   }

   socket->WriteCompleted();
}

void CAsyncSocketConnectionManager::ReleaseSocket(CAsyncSocket* socket)
{
   if (socket == nullptr)
   {
      throw Win32::CException(L"CAsyncSocketConnectionManager::ReleaseSocket()",
                              L"pSocket is null");
   }
   if (CConnectionTimer* timer = GetConnectionTimer())
   {
      // Before the socket can be pooled and reused.
      timer->Forget(socket);
   }
   // A receive held back when the connection closed was never posted.
   if (CBuffer* heldBack = socket->TakeHeldBackRead())
   {
      heldBack->Release();
   }
   // The hook may be what the owner's orderly shutdown counts before it
   // destroys this manager: nothing of it is touched after the hook.
   CAsyncSocketAllocator& allocator = m_socketAllocator;
   OnSocketReleased(socket);
   allocator.Release(socket);
}

void CAsyncSocketConnectionManager::SetConnectionTimer(CConnectionTimer* timer)
{
   m_pTimer.store(timer, std::memory_order_release);
}

void CAsyncSocketConnectionManager::HandleOperation(CAsyncSocket* socket, CBuffer* buffer,
                                                    std::uint32_t bytes, std::uint32_t lastError)
{
   static const std::wstring where = L"CAsyncSocketConnectionManager::HandleOperation()";

   if (buffer == nullptr)
   {
      try
      {
         OnError(where + L" - Unexpected - pBuffer is 0");
      }
      catch (...)
      {
      }
      return;
   }

   // Reports an exception escaping `step`; none leaves this function.
   const auto guarded = [&](auto&& step)
   {
      try
      {
         try
         {
            step();
         }
         catch (const Win32::CException& e)
         {
            OnError(where + L" - Exception: " + e.Where() + L" - " + e.Message());
         }
         catch (const Win32::CSEHException& e)
         {
            OnError(where + L" - SEH Exception: " + e.Where() + L" - " + e.Message());
            OnError(where + L" pSocket: " + AddressText(socket) + L" pBuffer: " +
                    AddressText(buffer) + L" lastError: " + std::to_wstring(lastError));
         }
         catch (...)
         {
            OnError(where + L" - Unexpected exception");
         }
      }
      catch (...)
      {
         // An OnError override that throws has nobody left to report to.
      }
   };

   guarded([&] { DispatchOperation(socket, buffer, bytes, lastError); });

   // The packet's references are given back on every path, after any
   // report, so a failing hook cannot leak the socket or the buffer.
   guarded([&] { socket->Release(); });
   guarded([&] { buffer->Release(); });
}

void CAsyncSocketConnectionManager::DispatchOperation(CAsyncSocket* socket, CBuffer*& buffer,
                                                      std::uint32_t bytes, std::uint32_t lastError)
{
   switch (buffer->GetOperation())
   {
   case OpZeroByteReadRequest:
      IssueZeroByteRead(socket, buffer);
      break;

   case OpZeroByteReadCompleted:
   case OpReadRequest:
      if (!HoldBackRead(socket, buffer))
      {
         IssueRead(socket, buffer);
      }
      break;

   case OpReadCompleted:
      buffer->MarkUsed(bytes);
      if (bytes != 0)
      {
         if (const CConnectionTimer* timer = GetConnectionTimer())
         {
            timer->DataReceived(socket);
         }
      }
      if (FilterReadCompleted(socket, buffer) && bytes != 0)
      {
         ReadCompleted(socket, buffer);
      }
      if (bytes == 0 && lastError == 0)
      {
         // The peer has closed its sending side.
         socket->OnClientClose();
      }
      break;

   case OpWriteRequest:
      socket->WriteRequestTaken();
      IssueWrite(socket, buffer);
      break;

   case OpWriteCompleted:
      // Counted by PostOperation; the window still spans what was asked for.
      socket->RemovePendingBytes(buffer->GetWSABUF()->len);
      buffer->MarkUsed(bytes);
      if (FilterWriteCompleted(socket, buffer))
      {
         CompleteWrite(socket, buffer);
      }
      break;

   case OpFilteredReadCompleted:
      if (bytes != 0)
      {
         ReadCompleted(socket, buffer);
      }
      break;

   case OpFilteredWriteCompleted:
      CompleteWrite(socket, buffer);
      break;

   default:
      OnError(L"CAsyncSocketConnectionManager::HandleOperation() - Unexpected operation");
      break;
   }
}

void CAsyncSocketConnectionManager::CompleteWrite(CAsyncSocket* socket, CBuffer* buffer)
{
   try
   {
      WriteCompleted(socket, buffer);
   }
   catch (...)
   {
      // The write has finished whatever the hook thought of it: a count left
      // up would keep a deferred shutdown from ever happening.
      socket->WriteCompleted();
      throw;
   }
   socket->WriteCompleted();
}

bool CAsyncSocketConnectionManager::HoldBackRead(CAsyncSocket* socket, CBuffer* buffer)
{
   // The hook is asked only when the bound has been reached: the common
   // path costs one atomic load.
   return socket->HasReachedPendingBound() && MayHoldBackRead(socket) &&
          socket->HoldBackRead(buffer);
}

void CAsyncSocketConnectionManager::IssueZeroByteRead(CAsyncSocket* socket, CBuffer* buffer)
{
   // Given back here if the system refuses the receive at once.
   PacketReferences references(socket, buffer, OpZeroByteReadCompleted);
   buffer->SetupZeroByteRead();

   std::uint32_t error = Platform::kWSAENOTSOCK;
   {
      // Held so that no close runs between reading the handle and posting
      // on it: a closed handle's number may be reused at once.
      Win32::CCriticalSection::Owner lock(socket->GetLock());
      if (socket->IsValid())
      {
         error = Platform::ReceiveAsync(socket->GetSocket(), *buffer->GetWSABUF(), *buffer);
      }
   }

   if (!IsImmediateFailure(error))
   {
      references.PassOn();
      return;
   }
   socket->HandleFailedOperation(ZeroByteReadError, buffer, error);
}

void CAsyncSocketConnectionManager::IssueRead(CAsyncSocket* socket, CBuffer* buffer)
{
   // Given back here, after the socket's lock, if the system refuses the
   // receive at once: a last release reaches the allocator, whose lock must
   // never be taken under a socket's.
   PacketReferences references(socket, buffer, OpReadCompleted);
   buffer->SetupRead();

   std::uint32_t error = Platform::kWSAENOTSOCK;
   {
      // Numbering and posting under one lock make the read numbers follow
      // the order in which the receives were posted.
      Win32::CCriticalSection::Owner lock(socket->GetLock());
      buffer->SetSequenceNumber(socket->GetNextSequenceNumber(0));
      if (socket->IsValid())
      {
         error = Platform::ReceiveAsync(socket->GetSocket(), *buffer->GetWSABUF(), *buffer);
      }
      if (IsImmediateFailure(error))
      {
         socket->HandleFailedOperation(ReadError, buffer, error);
      }
   }

   if (!IsImmediateFailure(error))
   {
      references.PassOn();
   }
}

void CAsyncSocketConnectionManager::IssueWrite(CAsyncSocket* socket, CBuffer* buffer)
{
   PacketReferences references(socket, buffer, OpWriteCompleted);
   buffer->SetupWrite();

   // A buffer that is not yet due is parked with the references just taken
   // and sent, by whichever thread sends its predecessor, once it is due.
   CBuffer* pNext = socket->GetNextBufferToWrite(buffer);
   references.PassOn();
   while (pNext != nullptr)
   {
      // The references that came with pNext (taken above, or by the thread
      // that parked it) pass to the send's packet, or go back if the system
      // refuses the send at once.
      auto nextReferences = PacketReferences::Adopt(socket, pNext);

      // Sent without the socket's lock: the send also carries the data to a loopback peer,
      // and a receive of this socket would wait for it. The socket layer refuses the send
      // unless the handle is still tied to this socket's key, which a closed and reused
      // number cannot be while our reference keeps the socket out of its pool.
      std::uint32_t error = Platform::kWSAENOTSOCK;
      if (const Platform::SocketHandle handle = socket->GetSocket();
          handle != Platform::kInvalidSocket)
      {
         // A write posted after this one and not yet taken up will be sent soon, by this
         // loop or by another thread: this send may wait for it to fill a segment with it.
         error = Platform::SendAsync(handle, socket->GetCompletionKey(), *pNext->GetWSABUF(),
                                     *pNext, socket->HasPostedWriteRequests());
      }
      if (error == Platform::kWSAENOTSOCK)
      {
         // A close that raced with the send finishes under the socket's lock; past it the
         // socket reads as closed and the refusal is dropped silently.
         Win32::CCriticalSection::Owner lock(socket->GetLock());
      }

      if (IsImmediateFailure(error))
      {
         socket->HandleFailedOperation(WriteError, pNext, error);
         socket->RemovePendingBytes(pNext->GetWSABUF()->len);
         socket->WriteCompleted();
         nextReferences.GiveBack();
      }
      else
      {
         nextReferences.PassOn();
      }

      pNext = socket->GetNextBufferToWrite(nullptr);
   }
}

} // namespace Velmora::Socket
