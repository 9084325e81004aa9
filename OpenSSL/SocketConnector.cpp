/*
 * Ties a connector's buffers to the lifetime of its socket and passes its output on to the server.
 * Each buffer queued, plain or cipher, takes a socket reference, and the pump gives one back per
 * buffer consumed. The server deletes the connector once the last reference has gone, so queued
 * work keeps both alive. Cipher text, decrypted data and certificate verdicts go out through the
 * callback.
 */
#include <OpenSSL/SocketConnector.h>

#include <Socket/AsyncSocket.h>

#include <openssl/ssl.h>

namespace Velmora::OpenSSL
{

CSocketConnector::CSocketConnector(const CSSLContext& context, bool requireClientCertificate,
                                   IConnectorCallback& callback,
                                   Socket::CBufferAllocator& allocator,
                                   Socket::CAsyncSocket* socket)
    : CAsyncConnector(context, *this, allocator), m_callback(&callback), m_socket(socket)
{
   if (requireClientCertificate)
   {
      // The handshake has not started, so this asks for no renegotiation.
      SetVerifyMode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
   }
}

CSocketConnector::~CSocketConnector()
{
   m_socket = nullptr;
}

void CSocketConnector::OnPlainTextQueued(Socket::CBuffer* /*buffer*/)
{
   m_socket->AddRef();
}

void CSocketConnector::OnCipherTextQueued(Socket::CBuffer* /*buffer*/)
{
   m_socket->AddRef();
}

void CSocketConnector::SendCipherText(Socket::CBuffer* buffer)
{
   m_callback->WriteCipherText(m_socket, buffer);
}

void CSocketConnector::PlainTextConsumed(std::uint32_t count)
{
   // Each buffer completes the application's write of it.
   for (std::uint32_t i = 0; i < count; ++i)
   {
      // Reported before the release, because the reference given back next may be the last one
      // this buffer's write was relying on.
      m_socket->WriteCompleted();
      m_socket->Release();
   }
}

void CSocketConnector::CipherTextConsumed(std::uint32_t count)
{
   for (std::uint32_t i = 0; i < count; ++i)
   {
      m_socket->Release();
   }
}

int CSocketConnector::VerifyPeer(int preverifyOk, X509_STORE_CTX* store)
{
   return m_callback->VerifyPeer(preverifyOk, store);
}

void CSocketConnector::PlainTextReceived(Socket::CBuffer* buffer)
{
   m_callback->DeliverPlainText(m_socket, buffer);
}

} // namespace Velmora::OpenSSL
