#include <server/EchoServer.h>

#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Platform/IO/TcpOptions.h>
#include <Socket/AsyncSocket.h>
#include <Socket/InOrderBufferList.h>
#include <Socket/Reference.h>
#include <Socket/Socket.h>
#include <Win32/Exception.h>
#include <Win32/TraceLimit.h>
#include <Win32/Utils.h>
#include <server/MessageSink.h>
#include <server/QuietTrace.h>
#include <server/StageTimes.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Velmora::Kelvane
{

using Socket::CAsyncSocket;
using Socket::CBuffer;
using Win32::Output;

namespace
{

constexpr const wchar_t* kPerConnectionSlotName = L"CSocketServer - m_perConnectionIndex";

constexpr std::uint32_t kMaxFreeMessageBuffers = 10;

// Sent instead of an echo, without a length field.
constexpr char kRefusal[] = "Too much data! Go away!\r\n";
constexpr std::uint32_t kRefusalLength = sizeof kRefusal - 1;

} // namespace

CSocketServer::PerConnectionData::PerConnectionData(Socket::CBufferAllocator& allocator)
    : m_allocator(allocator)
{
}

CSocketServer::PerConnectionData::~PerConnectionData()
{
   try
   {
      m_pBuffer.reset();
   }
   catch (...)
   {
   }
}

void CSocketServer::PerConnectionData::NewBuffer()
{
   if (m_pBuffer)
   {
      throw Win32::CException(L"CSocketServer::PerConnectionData::NewBuffer()",
                              L"Unexpected: buffer not null");
   }
   m_messageSize = 0;
   m_pBuffer = Socket::TReference<CBuffer>::Adopt(m_allocator.Allocate());
   m_pBuffer->SetSequenceNumber(m_nextSequenceNumber.fetch_add(1));
}

void CSocketServer::PerConnectionData::AddData(const std::uint8_t* data, std::uint32_t length)
{
   if (!m_pBuffer)
   {
      throw Win32::CException(L"CSocketServer::PerConnectionData::AddData()",
                              L"Unexpected: buffer is null");
   }
   m_pBuffer->AddData(data, length);
}

CBuffer* CSocketServer::PerConnectionData::DetachBuffer()
{
   m_messageSize = 0;
   return m_pBuffer.release();
}

CSocketServer::CSocketServer(IMessageSink& threadPool, std::uint32_t messageBufferSize,
                             const OpenSSL::CSSLContext& context, bool requireClientCertificate,
                             std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                             Socket::CAsyncSocketAllocator& socketAllocator,
                             Socket::CBufferAllocator& bufferAllocator, int backlog,
                             std::uint32_t maxPendingBytes)
    : OpenSSL::CSocketServer(context, requireClientCertificate, address, port, ioPool,
                             socketAllocator, bufferAllocator, backlog, maxPendingBytes),
      m_messageAllocator(messageBufferSize, kMaxFreeMessageBuffers), m_threadPool(threadPool),
      m_perConnectionIndex(socketAllocator.RequestUserDataSlot(kPerConnectionSlotName))
{
}

CSocketServer::~CSocketServer()
{
   // Only on a start-up that failed after Start: the normal shutdown has
   // already ended the accept thread, and the bases' destructors run after
   // this part, whose hooks the thread would still call.
   if (GetHandle() && !Win32::CThread::Wait(0))
   {
      try
      {
         WaitForShutdownToComplete();
      }
      catch (...)
      {
      }
   }
}

CSocketServer::PerConnectionData* CSocketServer::GetPerConnectionData(CAsyncSocket* socket) const
{
   return static_cast<PerConnectionData*>(socket->GetUserData(m_perConnectionIndex));
}

void CSocketServer::OnConnectionEstablished(CAsyncSocket* socket, CBuffer* address)
{
   // Every echo goes out in several small writes (and records); waiting for
   // the peer's delayed acknowledgement before each would cost tens of
   // milliseconds per message. A socket that refuses the option still works.
   Platform::SetNoDelay(socket->GetSocket());

   // The base posts the first receive; the handshake can complete, and data
   // arrive on an I/O thread, before it returns.
   auto* data = new PerConnectionData(m_messageAllocator);
   static_assert(sizeof data->m_peerAddress == Platform::kMaxInternetAddressLength);
   if (address != nullptr)
   {
      data->m_peerAddressLength =
          std::min<std::uint32_t>(address->GetUsed(), sizeof data->m_peerAddress);
      std::memcpy(data->m_peerAddress.data(), address->GetData(), data->m_peerAddressLength);
   }
   socket->SetUserData(m_perConnectionIndex, data);
   // Counted once its data exists, as its close is, so that a connection
   // that never got this far (or failed here) leaves the open count alone.
   m_counters.Add(EchoCounter::ConnectionsAccepted);
   m_threadPool.OnConnectionEstablished(socket, address, this);

   OpenSSL::CSocketServer::OnConnectionEstablished(socket, address);
}

std::wstring CSocketServer::WithPeer(CAsyncSocket* socket, std::wstring text) const
{
   const PerConnectionData* data = GetPerConnectionData(socket);
   const std::string peer =
       data != nullptr
           ? Platform::InternetAddressText(data->m_peerAddress.data(), data->m_peerAddressLength)
           : std::string("unknown peer");
   // npos + 1 is 0: a text of line breaks only gets the address in front.
   text.insert(text.find_last_not_of(L'\n') + 1, L" - peer " + Win32::ToWideString(peer));
   return text;
}

bool CSocketServer::FilterReadCompleted(CAsyncSocket* socket, CBuffer*& buffer)
{
   try
   {
      return OpenSSL::CSocketServer::FilterReadCompleted(socket, buffer);
   }
   catch (const Win32::CException& e)
   {
      throw Win32::CException(e.Where(), WithPeer(socket, e.Message()));
   }
}

#if VELMORA_STAGE_TIMES
void CSocketServer::WriteCipherText(CAsyncSocket* socket, CBuffer* buffer)
{
   if (StageTimes::CConnectionStamps* stamps = m_threadPool.GetStageStamps(socket))
   {
      stamps->CipherTextPosted();
   }
   OpenSSL::CSocketServer::WriteCipherText(socket, buffer);
}

bool CSocketServer::FilterWriteCompleted(CAsyncSocket* socket, CBuffer*& buffer)
{
   if (StageTimes::CConnectionStamps* stamps = m_threadPool.GetStageStamps(socket))
   {
      stamps->CipherTextSent();
   }
   return OpenSSL::CSocketServer::FilterWriteCompleted(socket, buffer);
}
#endif

void CSocketServer::OnSecureConnectionEstablished(CAsyncSocket* /*socket*/, CBuffer* /*address*/)
{
   Output(L"OnSecureConnectionEstablished");
}

void CSocketServer::DeliverPlainText(CAsyncSocket* socket, CBuffer* buffer)
{
   ReadCompleted(socket, buffer);
}

void CSocketServer::ReadCompleted(CAsyncSocket* socket, CBuffer* buffer)
{
   try
   {
      ProcessDataStream(socket, buffer);
      // Refused by the SSL layer's filter, which keeps its own receive going.
      socket->Read();
   }
   catch (const Win32::CException& e)
   {
      Output(WithPeer(socket, L"ReadCompleted - Exception - " + e.Where() + L" - " + e.Message()));
      try
      {
         socket->ShutdownConnection();
      }
      catch (...)
      {
      }
   }
   catch (...)
   {
      Output(WithPeer(socket, L"ReadCompleted - Unexpected exception"));
      try
      {
         socket->ShutdownConnection();
      }
      catch (...)
      {
      }
   }
}

void CSocketServer::ProcessDataStream(CAsyncSocket* socket, CBuffer* buffer)
{
   PerConnectionData& data = *GetPerConnectionData(socket);
   data.m_gotData = true;
   m_counters.Add(EchoCounter::PlaintextBytesIn, buffer->GetUsed());
   if (data.m_refused)
   {
      // What a refused client sent after the oversized length field.
      return;
   }

   const std::uint32_t available = buffer->GetUsed();
   std::uint32_t consumed = 0;

   do
   {
      if (!data.HasBuffer())
      {
         Output(L"New buffer");
         data.NewBuffer();
         consumed += CopyData(data.m_pBuffer.get(), GetMinimumMessageSize(), buffer, consumed);
      }

      if (data.m_messageSize == 0)
      {
         const std::uint32_t header = data.m_pBuffer->GetUsed();
         if (header < GetMinimumMessageSize())
         {
            consumed +=
                CopyData(data.m_pBuffer.get(), GetMinimumMessageSize() - header, buffer, consumed);
         }
         // Examined as soon as the length field is whole, so that a message
         // without payload whose header ends a read is echoed at once.
         if (data.m_pBuffer->GetUsed() == GetMinimumMessageSize())
         {
            const std::uint64_t size = GetMessageSize(data.m_pBuffer.get());
            if (size > m_messageAllocator.GetBufferSize())
            {
               RefuseConnection(socket, data);
               return;
            }
            data.m_messageSize = static_cast<std::uint32_t>(size);
            if (!IsTraceQuiet())
            {
               Output(L"Message size = " + Win32::ToString(static_cast<std::int32_t>(size)));
            }
         }
      }

      if (data.m_messageSize != 0)
      {
         consumed += CopyData(data.m_pBuffer.get(), data.m_messageSize - data.m_pBuffer->GetUsed(),
                              buffer, consumed);

         if (data.m_pBuffer->GetUsed() == data.m_messageSize)
         {
            Output(L"We have a complete message");
            const auto message = Socket::TReference<CBuffer>::Adopt(data.DetachBuffer());
            m_threadPool.DispatchMessageReady(socket, message.get());
            m_counters.Add(EchoCounter::MessagesEchoed);
         }
      }
   } while (consumed < available);
}

void CSocketServer::RefuseConnection(CAsyncSocket* socket, PerConnectionData& data)
{
   // Once per refused connection, as often as a peer connects and asks.
   static Win32::CTraceLimit refusals;
   refusals.Output(L"Too much data!");
   data.m_refused = true;
   m_counters.Add(EchoCounter::MessagesRefused);

   // The refusal takes its turn after every message of the connection that
   // is already with the workers: it takes the number of the oversized
   // message, which is never dispatched, and is offered to the connection's
   // list. Due at once, no worker is writing to the connection and it is
   // written here; otherwise the list keeps it, the worker that echoes the
   // last earlier message writes it next, and the write of its final byte
   // shuts the connection down (Write).
   auto refusal = Socket::TReference<CBuffer>::Adopt(m_messageAllocator.Allocate());
   refusal->AddData(kRefusal, kRefusalLength);
   refusal->SetSequenceNumber(data.m_pBuffer->GetSequenceNumber());
   data.m_pendingRefusalEnd.store(refusal->GetData() + kRefusalLength);

   // Every earlier message has been dispatched, so none is parked here when
   // due: the list returns the refusal itself or keeps it.
   // Like a dispatched message, it counts as pending while it is parked.
   Socket::CInOrderBufferList& list = *m_threadPool.GetPerConnectionData(socket);
   socket->AddPendingBytes(IMessageSink::kPendingBytesPerMessage);
   if (list.GetNext(refusal.get()) == nullptr)
   {
      // Parked: the list holds the reference now.
      refusal.release();
      return;
   }
   socket->RemovePendingBytes(IMessageSink::kPendingBytesPerMessage);
   data.m_pendingRefusalEnd.store(nullptr);
   list.ProcessBuffer();
   refusal.reset();

   socket->Write(kRefusal, kRefusalLength);
   socket->ShutdownConnection();
}

void CSocketServer::Write(CAsyncSocket* socket, const char* data, std::uint32_t length)
{
   OpenSSL::CSocketServer::Write(socket, data, length);
   m_counters.Add(EchoCounter::PlaintextBytesOut, length);

   // A worker writes a refusal that waited in the list from the refusal
   // buffer itself, its last part ending with the buffer's text.
   PerConnectionData* connection = GetPerConnectionData(socket);
   if (connection == nullptr || length == 0)
   {
      return;
   }
   const std::uint8_t* refusalEnd = connection->m_pendingRefusalEnd.load();
   if (refusalEnd != nullptr &&
       reinterpret_cast<const std::uint8_t*>(data) + length == refusalEnd &&
       connection->m_pendingRefusalEnd.compare_exchange_strong(refusalEnd, nullptr))
   {
      socket->ShutdownConnection();
   }
}

bool CSocketServer::HoldEchoSends(CAsyncSocket* socket)
{
   const PerConnectionData* connection = GetPerConnectionData(socket);
   return connection != nullptr && connection->m_pendingRefusalEnd.load() == nullptr &&
          HoldSends(socket);
}

bool CSocketServer::OnConnectionClosing(CAsyncSocket* socket)
{
   Output(L"OnConnectionClosing");
   try
   {
      m_threadPool.DispatchConnectionClosing(socket);
   }
   catch (const Win32::CException& e)
   {
      // Nobody would close the socket gracefully: it is reset instead.
      Output(WithPeer(socket,
                      L"OnConnectionClosing - Exception - " + e.Where() + L" - " + e.Message()));
      return false;
   }
   return true;
}

void CSocketServer::OnTimingOut(CAsyncSocket* socket, bool inHandshake) noexcept
{
   if (PerConnectionData* data = GetPerConnectionData(socket))
   {
      data->m_timedOut.store(true, std::memory_order_relaxed);
   }
   // An idle TLS connection with nothing on its way out is told that it
   // ends, and closed gracefully; the timer's reset then finds it closed.
   if (!inHandshake)
   {
      try
      {
         CloseWithCloseNotify(socket);
      }
      catch (...)
      {
         // The timer's reset closes it all the same.
      }
   }
}

void CSocketServer::OnSocketReleased(CAsyncSocket* socket)
{
   // The last reference has gone: the flags are final, and the timer's
   // store is ordered before by the lock its Forget took on the way here.
   if (const PerConnectionData* data = GetPerConnectionData(socket))
   {
      if (!data->m_gotData && !IsHandshakeFinished(socket))
      {
         m_counters.Add(EchoCounter::ConnectionsRefusedAtHandshake);
      }
      if (data->m_timedOut.load(std::memory_order_relaxed))
      {
         m_counters.Add(EchoCounter::ConnectionsClosedByTimeout);
      }
      m_counters.Add(EchoCounter::ConnectionsClosed);
   }
   OpenSSL::CSocketServer::OnSocketReleased(socket);
}

void CSocketServer::OnSecureSocketReleased(CAsyncSocket* socket)
{
   // The last reference has gone, so no assembly can be running.
   std::unique_ptr<PerConnectionData> data(GetPerConnectionData(socket));
   socket->SetUserData(m_perConnectionIndex, nullptr);
   data.reset();

   Output(L"OnSecureSocketReleased");

   m_threadPool.OnSocketReleased(socket);
}

void CSocketServer::OnError(const std::wstring& message)
{
   // A peer can make a connection fail as often as it can connect, and an
   // accept at the descriptor limit fails at every retry: each kind traces a
   // few lines a second, and counts the rest (TraceLimit.h). The kind is
   // told by the operation that failed, whatever else the line names.
   static Win32::CTraceLimit tlsFailures;
   static Win32::CTraceLimit acceptFailures;
   static Win32::CTraceLimit otherFailures;
   Win32::CTraceLimit& kind = message.find(L"CAsyncConnector::") != std::wstring::npos ? tlsFailures
                              : message.find(L"WSAAccept") != std::wstring::npos ? acceptFailures
                                                                                 : otherFailures;
   kind.Output(L"OnError - " + message);
}

Platform::SocketHandle CSocketServer::BindListeningSocket(std::uint32_t address, std::uint16_t port,
                                                          int backlog)
{
   const std::uint16_t remembered = GetListeningPort();
   return OpenSSL::CSocketServer::BindListeningSocket(
       address, port == 0 && remembered != 0 ? remembered : port, backlog);
}

std::uint64_t CSocketServer::GetMessageSize(const CBuffer* buffer)
{
   const std::uint8_t* header = buffer->GetData();
   const std::uint64_t length = (std::uint64_t{header[0]} << 24) |
                                (std::uint64_t{header[1]} << 16) | (std::uint64_t{header[2]} << 8) |
                                std::uint64_t{header[3]};
   return length + 4;
}

std::uint32_t CSocketServer::CopyData(CBuffer* message, std::uint32_t maximum, const CBuffer* read,
                                      std::uint32_t offset)
{
   const std::uint32_t count = std::min(read->GetUsed() - offset, maximum);
   message->AddData(read->GetData() + offset, count);
   return count;
}

} // namespace Velmora::Kelvane
