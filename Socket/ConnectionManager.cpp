#include <Socket/ConnectionManager.h>

#include <Platform/Error.h>
#include <Platform/OverlappedSocket.h>
#include <Socket/AddressText.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionTimer.h>
#include <Socket/IOPool.h>
#include <Win32/Exception.h>

#include <algorithm>

namespace Velmora::Socket
{

namespace
{

bool IsImmediateFailure(std::uint32_t error)
{
   return error != 0 && error != Platform::kWSA_IO_PENDING;
}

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

void CConnectionCallbacks::WriteCompleted(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   if (pBuffer->GetUsed() != pBuffer->GetWSABUF()->len)
   {
      OnError(pSocket, L"CAsyncSocketConnectionManager::WriteCompleted - Socket write where not "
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
   CAsyncSocket* pSocket = m_socketAllocator.Allocate(*this, socket);
   pSocket->SetPendingBytesBound(m_maxPendingBytes);
   try
   {
      m_iocp.AssociateDevice(socket, pSocket->GetCompletionKey());
   }
   catch (...)
   {
      // Not yet accepted: the last reference resets the connection and
      // returns the socket to the pool.
      pSocket->Release();
      throw;
   }
   return pSocket;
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
   CAsyncSocket* pSocket = AllocateSocket(connection.Detach());
   pSocket->SetAccepted();
   OnOutgoingConnectionEstablished(pSocket, address, userData);
   return pSocket;
}

void CAsyncSocketConnectionManager::PostOperation(CAsyncSocket* pSocket, CBuffer* pBuffer,
                                                  IOOperation operation)
{
   pBuffer->SetOperation(operation);
   pBuffer->SetSocket(pSocket);
   pBuffer->AddRef();
   pSocket->AddRef();
   const std::uint32_t pending = operation == OpWriteRequest ? pBuffer->GetUsed() : 0;
   pSocket->AddPendingBytes(pending);
   try
   {
      m_iocp.Dispatch(pSocket->GetCompletionKey(), static_cast<Platform::Overlapped*>(pBuffer),
                      pBuffer->GetUsed());
   }
   catch (...)
   {
      // No packet exists to hold the references.
      pSocket->RemovePendingBytes(pending);
      pSocket->Release();
      pBuffer->Release();
      throw;
   }
}

void CAsyncSocketConnectionManager::ResumeRead(CAsyncSocket* pSocket)
{
   CBuffer* pBuffer = pSocket->TakeHeldBackRead();
   if (pBuffer == nullptr)
   {
      // Another drain has posted it already.
      return;
   }
   try
   {
      // On a socket closed meanwhile the receive fails at once and gives its
      // references back.
      PostOperation(pSocket, pBuffer, OpReadRequest);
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
   pBuffer->Release();
}

void CAsyncSocketConnectionManager::PostReadRequest(CAsyncSocket* pSocket)
{
   CBuffer* pBuffer = AllocateBuffer();
   try
   {
      PostOperation(pSocket, pBuffer, OpReadRequest);
   }
   catch (...)
   {
      pBuffer->Release();
      throw;
   }
   pBuffer->Release();
}

void CAsyncSocketConnectionManager::PostReadRequest(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   PostOperation(pSocket, pBuffer, OpReadRequest);
}

void CAsyncSocketConnectionManager::PostFilteredReadCompleted(CAsyncSocket* pSocket,
                                                              CBuffer* pBuffer)
{
   pBuffer->SetSequenceNumber(pSocket->GetNextSequenceNumber(2));
   PostOperation(pSocket, pBuffer, OpFilteredReadCompleted);
}

void CAsyncSocketConnectionManager::PostWriteRequest(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   pSocket->IncrementOutstandingWrites();
   pBuffer->SetSequenceNumber(pSocket->GetNextSequenceNumber(3));
   PostOperation(pSocket, pBuffer, OpWriteRequest);
}

void CAsyncSocketConnectionManager::PostFilteredWriteCompleted(CAsyncSocket* pSocket,
                                                               CBuffer* pBuffer)
{
   PostOperation(pSocket, pBuffer, OpFilteredWriteCompleted);
}

void CAsyncSocketConnectionManager::Read(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   if (!FilterReadRequest(pSocket, pBuffer))
   {
      return;
   }

   if (pBuffer != nullptr)
   {
      pBuffer->AddRef();
   }
   else
   {
      pBuffer = AllocateBuffer();
   }

   try
   {
      PostOperation(pSocket, pBuffer, m_useZeroByteReads ? OpZeroByteReadRequest : OpReadRequest);
   }
   catch (...)
   {
      pBuffer->Release();
      throw;
   }
   pBuffer->Release();
}

void CAsyncSocketConnectionManager::Write(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   // Numbered before the filter sees it, so a filter that consumes the
   // buffer still leaves the numbering intact.
   pBuffer->SetSequenceNumber(pSocket->GetNextSequenceNumber(1));

   if (FilterWriteRequest(pSocket, pBuffer))
   {
      PostOperation(pSocket, pBuffer, OpWriteRequest);
   }
}

void CAsyncSocketConnectionManager::Write(CAsyncSocket* pSocket, const char* pData,
                                          std::uint32_t dataLength)
{
   try
   {
      do
      {
         CBuffer* pBuffer = AllocateBuffer();
         const std::uint32_t chunk = std::min(dataLength, pBuffer->GetSize());
         try
         {
            pBuffer->AddData(pData, chunk);
            // Each piece counts as a write of its own, so the count cannot
            // reach 0 (and complete a deferred shutdown) between pieces.
            pSocket->IncrementOutstandingWrites();
            Write(pSocket, pBuffer);
         }
         catch (...)
         {
            pBuffer->Release();
            throw;
         }
         pBuffer->Release();
         pData += chunk;
         dataLength -= chunk;
      } while (dataLength != 0);
   }
   catch (...)
   {
      // The caller's outstanding write is balanced on every path.
      pSocket->WriteCompleted();
      throw;
   }

   pSocket->WriteCompleted();
}

void CAsyncSocketConnectionManager::ReleaseSocket(CAsyncSocket* pSocket)
{
   if (pSocket == nullptr)
   {
      throw Win32::CException(L"CAsyncSocketConnectionManager::ReleaseSocket()",
                              L"pSocket is null");
   }
   if (CConnectionTimer* pTimer = GetConnectionTimer())
   {
      // Before the socket can be pooled and reused.
      pTimer->Forget(pSocket);
   }
   // A receive held back when the connection closed was never posted.
   if (CBuffer* pHeldBack = pSocket->TakeHeldBackRead())
   {
      pHeldBack->Release();
   }
   OnSocketReleased(pSocket);
   m_socketAllocator.Release(pSocket);
}

void CAsyncSocketConnectionManager::SetConnectionTimer(CConnectionTimer* pTimer)
{
   m_pTimer.store(pTimer, std::memory_order_release);
}

void CAsyncSocketConnectionManager::HandleOperation(CAsyncSocket* pSocket, CBuffer* pBuffer,
                                                    std::uint32_t bytes, std::uint32_t lastError)
{
   static const std::wstring where = L"CAsyncSocketConnectionManager::HandleOperation()";

   if (pBuffer == nullptr)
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
            OnError(where + L" pSocket: " + AddressText(pSocket) + L" pBuffer: " +
                    AddressText(pBuffer) + L" lastError: " + std::to_wstring(lastError));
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

   guarded([&] { DispatchOperation(pSocket, pBuffer, bytes, lastError); });

   // The packet's references are given back on every path, after any
   // report, so a failing hook cannot leak the socket or the buffer.
   guarded([&] { pSocket->Release(); });
   guarded([&] { pBuffer->Release(); });
}

void CAsyncSocketConnectionManager::DispatchOperation(CAsyncSocket* pSocket, CBuffer*& pBuffer,
                                                      std::uint32_t bytes, std::uint32_t lastError)
{
   switch (pBuffer->GetOperation())
   {
   case OpZeroByteReadRequest:
      IssueZeroByteRead(pSocket, pBuffer);
      break;

   case OpZeroByteReadCompleted:
   case OpReadRequest:
      if (!HoldBackRead(pSocket, pBuffer))
      {
         IssueRead(pSocket, pBuffer);
      }
      break;

   case OpReadCompleted:
      pBuffer->MarkUsed(bytes);
      if (bytes != 0)
      {
         if (const CConnectionTimer* pTimer = GetConnectionTimer())
         {
            pTimer->DataReceived(pSocket);
         }
      }
      if (FilterReadCompleted(pSocket, pBuffer) && bytes != 0)
      {
         ReadCompleted(pSocket, pBuffer);
      }
      if (bytes == 0 && lastError == 0)
      {
         // The peer has closed its sending side.
         pSocket->OnClientClose();
      }
      break;

   case OpWriteRequest:
      IssueWrite(pSocket, pBuffer);
      break;

   case OpWriteCompleted:
      // Counted by PostOperation; the window still spans what was asked for.
      pSocket->RemovePendingBytes(pBuffer->GetWSABUF()->len);
      pBuffer->MarkUsed(bytes);
      if (FilterWriteCompleted(pSocket, pBuffer))
      {
         CompleteWrite(pSocket, pBuffer);
      }
      break;

   case OpFilteredReadCompleted:
      if (bytes != 0)
      {
         ReadCompleted(pSocket, pBuffer);
      }
      break;

   case OpFilteredWriteCompleted:
      CompleteWrite(pSocket, pBuffer);
      break;

   default:
      OnError(L"CAsyncSocketConnectionManager::HandleOperation() - Unexpected operation");
      break;
   }
}

void CAsyncSocketConnectionManager::CompleteWrite(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   try
   {
      WriteCompleted(pSocket, pBuffer);
   }
   catch (...)
   {
      // The write has finished whatever the hook thought of it: a count left
      // up would keep a deferred shutdown from ever happening.
      pSocket->WriteCompleted();
      throw;
   }
   pSocket->WriteCompleted();
}

bool CAsyncSocketConnectionManager::HoldBackRead(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   // The hook is asked only when the bound has been reached: the common
   // path costs one atomic load.
   return pSocket->HasReachedPendingBound() && MayHoldBackRead(pSocket) &&
          pSocket->HoldBackRead(pBuffer);
}

void CAsyncSocketConnectionManager::IssueZeroByteRead(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   pSocket->AddRef();
   pBuffer->SetOperation(OpZeroByteReadCompleted);
   pBuffer->SetSocket(pSocket);
   pBuffer->SetupZeroByteRead();
   pBuffer->AddRef();

   std::uint32_t error = Platform::kWSAENOTSOCK;
   {
      // Held so that no close runs between reading the handle and posting
      // on it: a closed handle's number may be reused at once.
      Win32::CCriticalSection::Owner lock(pSocket->GetLock());
      if (pSocket->IsValid())
      {
         error = Platform::ReceiveAsync(pSocket->GetSocket(), *pBuffer->GetWSABUF(), *pBuffer);
      }
   }

   if (IsImmediateFailure(error))
   {
      pSocket->HandleFailedOperation(ZeroByteReadError, pBuffer, error);
      pSocket->Release();
      pBuffer->Release();
   }
}

void CAsyncSocketConnectionManager::IssueRead(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   pSocket->AddRef();
   pBuffer->SetOperation(OpReadCompleted);
   pBuffer->SetSocket(pSocket);
   pBuffer->SetupRead();
   pBuffer->AddRef();

   std::uint32_t error = Platform::kWSAENOTSOCK;
   {
      // Numbering and posting under one lock make the read numbers follow
      // the order in which the receives were posted.
      Win32::CCriticalSection::Owner lock(pSocket->GetLock());
      pBuffer->SetSequenceNumber(pSocket->GetNextSequenceNumber(0));
      if (pSocket->IsValid())
      {
         error = Platform::ReceiveAsync(pSocket->GetSocket(), *pBuffer->GetWSABUF(), *pBuffer);
      }
      if (IsImmediateFailure(error))
      {
         pSocket->HandleFailedOperation(ReadError, pBuffer, error);
      }
   }

   if (IsImmediateFailure(error))
   {
      // Released outside the socket's lock: a last release reaches the
      // allocator, whose lock must never be taken under a socket's.
      pSocket->Release();
      pBuffer->Release();
   }
}

void CAsyncSocketConnectionManager::IssueWrite(CAsyncSocket* pSocket, CBuffer* pBuffer)
{
   pSocket->AddRef();
   pBuffer->SetOperation(OpWriteCompleted);
   pBuffer->SetSocket(pSocket);
   pBuffer->SetupWrite();
   pBuffer->AddRef();

   // A buffer that is not yet due is parked with the references just taken
   // and sent, by whichever thread sends its predecessor, once it is due.
   CBuffer* pNext = pSocket->GetNextBufferToWrite(pBuffer);
   while (pNext != nullptr)
   {
      // Sent without the socket's lock: the send also carries the data to a loopback peer,
      // and a receive of this socket would wait for it. The socket layer refuses the send
      // unless the handle is still tied to this socket's key, which a closed and reused
      // number cannot be while our reference keeps the socket out of its pool.
      std::uint32_t error = Platform::kWSAENOTSOCK;
      if (const Platform::SocketHandle handle = pSocket->GetSocket();
          handle != Platform::kInvalidSocket)
      {
         error =
             Platform::SendAsync(handle, pSocket->GetCompletionKey(), *pNext->GetWSABUF(), *pNext);
      }
      if (error == Platform::kWSAENOTSOCK)
      {
         // A close that raced with the send finishes under the socket's lock; past it the
         // socket reads as closed and the refusal is dropped silently.
         Win32::CCriticalSection::Owner lock(pSocket->GetLock());
      }

      if (IsImmediateFailure(error))
      {
         pSocket->HandleFailedOperation(WriteError, pNext, error);
         pSocket->RemovePendingBytes(pNext->GetWSABUF()->len);
         pSocket->WriteCompleted();
         pSocket->Release();
         pNext->Release();
      }

      pNext = pSocket->GetNextBufferToWrite(nullptr);
   }
}

} // namespace Velmora::Socket
