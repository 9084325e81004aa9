#include <OpenSSL/SSLSocketServer.h>

#include <OpenSSL/SSLContextSource.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionTimer.h>

#include <openssl/ssl.h>

#include <memory>

namespace Velmora::OpenSSL
{

using Socket::CAsyncSocket;
using Socket::CBuffer;

namespace
{

constexpr const wchar_t* kConnectorSlotName = L"Velmora::OpenSSL::CSocketServer";

// The session identifier context of connections that must present a client
// certificate: the verify mode they run with. Other connections keep 0.
constexpr std::uint32_t kClientCertificateIdContext =
    SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;

} // namespace

CSocketServer::CSocketServer(const CSSLContext& context, bool requireClientCertificate,
                             std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                             Socket::CAsyncSocketAllocator& socketAllocator,
                             Socket::CBufferAllocator& bufferAllocator, int backlog,
                             std::uint32_t maxPendingBytes)
    : CSocketServer(true, context, requireClientCertificate, address, port, ioPool, socketAllocator,
                    bufferAllocator, backlog, maxPendingBytes)
{
}

CSocketServer::CSocketServer(bool useSSL, const CSSLContext& context, bool requireClientCertificate,
                             std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                             Socket::CAsyncSocketAllocator& socketAllocator,
                             Socket::CBufferAllocator& bufferAllocator, int backlog,
                             std::uint32_t maxPendingBytes)
    : Socket::CSocketServer(address, port, ioPool, socketAllocator, bufferAllocator, false, backlog,
                            maxPendingBytes),
      m_context(useSSL ? &context : nullptr), m_requireClientCertificate(requireClientCertificate),
      m_connectorSlot(socketAllocator.RequestUserDataSlot(kConnectorSlotName)),
      m_bufferAllocator(bufferAllocator)
{
}

CSocketServer::CSocketServer(std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                             Socket::CAsyncSocketAllocator& socketAllocator,
                             Socket::CBufferAllocator& bufferAllocator, int backlog,
                             std::uint32_t maxPendingBytes)
    : Socket::CSocketServer(address, port, ioPool, socketAllocator, bufferAllocator, false, backlog,
                            maxPendingBytes),
      m_context(nullptr), m_requireClientCertificate(false),
      m_connectorSlot(socketAllocator.RequestUserDataSlot(kConnectorSlotName)),
      m_bufferAllocator(bufferAllocator)
{
}

CSocketServer::~CSocketServer() = default;

void CSocketServer::SetContextSource(const CSSLContextSource* source)
{
   m_contextSource.store(source, std::memory_order_release);
}

CSocketConnector* CSocketServer::GetConnector(CAsyncSocket* socket) const
{
   return static_cast<CSocketConnector*>(socket->GetUserData(m_connectorSlot));
}

void CSocketServer::AttachConnector(CAsyncSocket* socket, bool acceptState)
{
   // Held only while the connection's SSL object is made from it: from then
   // on that object keeps the context alive, whatever replaces it.
   const CSSLContextSource* source = m_contextSource.load(std::memory_order_acquire);
   const std::shared_ptr<const CSSLContext> current =
       source != nullptr ? source->Current() : nullptr;
   auto connector = std::make_unique<CSocketConnector>(current ? *current : *m_context,
                                                       m_requireClientCertificate, *this,
                                                       m_bufferAllocator, socket);
   ApplyConnectorSettings(*connector);
   if (acceptState)
   {
      connector->SetAcceptState();
   }
   else
   {
      connector->SetConnectState();
   }
   // A session remembers the context it was made under, and OpenSSL resumes
   // it only under the same one. Listeners that demand a client certificate
   // get a context of their own, so a session made where none was asked for
   // cannot skip the certificate on such a listener (nor the reverse);
   // listeners with the same demand still share their sessions.
   connector->SetIdContext(m_requireClientCertificate ? kClientCertificateIdContext : 0);

   // Stored before the first receive is posted, so every filter of this
   // connection finds it.
   socket->SetUserData(m_connectorSlot, connector.release());
   PostReadRequest(socket);
}

void CSocketServer::ApplyConnectorSettings(CSocketConnector& connector) const
{
   if (m_recordBuffers != RecordBuffers::ReleasedWhenIdle)
   {
      connector.SetRecordBuffers(m_recordBuffers);
   }
   if (m_readAhead != kDefaultReadAhead)
   {
      connector.SetReadAhead(m_readAhead);
   }
   if (m_cipherTextBIOs != kDefaultCipherTextBIOs)
   {
      connector.SetCipherTextBIOs(m_cipherTextBIOs);
   }
}

void CSocketServer::OnConnectionEstablished(CAsyncSocket* socket, CBuffer* address)
{
   if (Socket::CConnectionTimer* timer = GetConnectionTimer())
   {
      // Before the first receive, so that every read finds the record.
      timer->Watch(socket, address, m_context != nullptr);
   }

   if (m_context != nullptr)
   {
      AttachConnector(socket, true);
   }

   OnSecureConnectionEstablished(socket, address);
}

void CSocketServer::OnOutgoingConnectionEstablished(CAsyncSocket* socket,
                                                    const Socket::InternetAddress& address,
                                                    std::uintptr_t userData)
{
   if (m_context != nullptr)
   {
      AttachConnector(socket, false);
   }

   OnSecureOutgoingConnectionEstablished(socket, address, userData);
}

void CSocketServer::OnSocketReleased(CAsyncSocket* socket)
{
   // The last reference has gone, so no filter can still be using it.
   CSocketConnector* connector = GetConnector(socket);
   socket->SetUserData(m_connectorSlot, nullptr);
   delete connector;

   OnSecureSocketReleased(socket);
}

bool CSocketServer::IsHandshakeFinished(CAsyncSocket* socket) const
{
   CSocketConnector* connector = GetConnector(socket);
   return connector == nullptr || connector->IsHandshakeFinished();
}

bool CSocketServer::FilterReadRequest(CAsyncSocket* socket, CBuffer*& /*buffer*/)
{
   return GetConnector(socket) == nullptr;
}

bool CSocketServer::FilterReadCompleted(CAsyncSocket* socket, CBuffer*& buffer)
{
   CSocketConnector* connector = GetConnector(socket);
   if (connector == nullptr)
   {
      return true;
   }

   connector->QueueCipherText(buffer);
   // Asked only until the handshake has finished, so an established
   // connection's reads never take the connector's lock for it.
   if (Socket::CConnectionTimer* timer = GetConnectionTimer();
       timer != nullptr && timer->IsInHandshake(socket) && connector->IsHandshakeFinished())
   {
      timer->HandshakeFinished(socket);
   }
   // After the peer's close_notify it sends nothing more.
   if (!connector->HasPeerClosed())
   {
      PostReadRequest(socket);
   }
   return false;
}

bool CSocketServer::FilterWriteRequest(CAsyncSocket* socket, CBuffer*& buffer)
{
   CSocketConnector* connector = GetConnector(socket);
   if (connector == nullptr)
   {
      return true;
   }

   connector->QueuePlainText(buffer);
   if (connector->IsWaitingForPeer() && socket->IsReadHeldBack())
   {
      // The plain text can only be encrypted once the peer's handshake
      // messages have been read: a receive held back would wait for ever.
      ResumeRead(socket);
   }
   return false;
}

bool CSocketServer::HoldSends(CAsyncSocket* socket)
{
   CSocketConnector* connector = GetConnector(socket);
   if (connector == nullptr)
   {
      return false;
   }
   connector->HoldSends();
   return true;
}

void CSocketServer::ReleaseSends(CAsyncSocket* socket)
{
   GetConnector(socket)->ReleaseSends();
}

bool CSocketServer::MayHoldBackRead(CAsyncSocket* socket)
{
   const CSocketConnector* connector = GetConnector(socket);
   return connector == nullptr || !connector->IsWaitingForPeer();
}

bool CSocketServer::FilterWriteCompleted(CAsyncSocket* /*socket*/, CBuffer*& /*buffer*/)
{
   return true;
}

void CSocketServer::DeliverPlainText(CAsyncSocket* socket, CBuffer* buffer)
{
   PostFilteredReadCompleted(socket, buffer);
}

void CSocketServer::WriteCipherText(CAsyncSocket* socket, CBuffer* buffer)
{
   PostWriteRequest(socket, buffer);
}

int CSocketServer::VerifyPeer(int preverifyOk, X509_STORE_CTX* /*store*/)
{
   return preverifyOk;
}

void CSocketServer::OnSecureConnectionEstablished(CAsyncSocket* /*socket*/, CBuffer* /*address*/) {}

void CSocketServer::OnSecureOutgoingConnectionEstablished(
    CAsyncSocket* /*socket*/, const Socket::InternetAddress& /*address*/,
    std::uintptr_t /*userData*/)
{
}

void CSocketServer::OnSecureSocketReleased(CAsyncSocket* /*socket*/) {}

} // namespace Velmora::OpenSSL
