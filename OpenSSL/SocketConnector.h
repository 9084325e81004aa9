#pragma once

// The connector of one connection of an SSL socket server: binds a
// CAsyncConnector to the connection's socket and to the server, which sends
// its cipher text and receives its plain text.

#include <OpenSSL/Connector.h>

#include <openssl/types.h>

namespace Velmora::Socket
{
class CAsyncSocket;
class CBuffer;
class CBufferAllocator;
} // namespace Velmora::Socket

namespace Velmora::OpenSSL
{

// What a socket connector needs from its server. Every operation runs on the
// thread running the connector's pump, with the connector's lock held.
class IConnectorCallback
{
public:
   // Decrypted data for `socket`; the buffer is released when this returns,
   // so a callee that keeps it takes a reference of its own.
   virtual void DeliverPlainText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) = 0;

   // Cipher text to send on `socket`; ownership as for DeliverPlainText.
   virtual void WriteCipherText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) = 0;

   // The verdict on a certificate of the peer (see CAsyncConnector::VerifyPeer).
   virtual int VerifyPeer(int preverifyOk, X509_STORE_CTX* store) = 0;

protected:
   // Not deleted through this interface.
   ~IConnectorCallback() = default;
};

class CSocketConnector : public CAsyncConnector, public IPlainTextSink
{
public:
   // The thread that establishes the connection, before the socket is
   // shared. With `requireClientCertificate` the peer must present a
   // certificate that verifies, or the handshake fails. `callback`,
   // `allocator` and `socket` must outlive the connector; the connector takes
   // a socket reference only for each buffer it holds.
   CSocketConnector(const CSSLContext& context, bool requireClientCertificate,
                    IConnectorCallback& callback, Socket::CBufferAllocator& allocator,
                    Socket::CAsyncSocket* socket);

   // The thread that releases the socket.
   ~CSocketConnector() override;

private:
   // On the queuing thread, before the lock: the buffer's socket reference.
   void OnPlainTextQueued(Socket::CBuffer* buffer) override;
   void OnCipherTextQueued(Socket::CBuffer* buffer) override;

   // In the pump, lock held.
   void SendCipherText(Socket::CBuffer* buffer) override;
   void PlainTextConsumed(std::uint32_t count) override;
   void CipherTextConsumed(std::uint32_t count) override;
   int VerifyPeer(int preverifyOk, X509_STORE_CTX* store) override;
   void PlainTextReceived(Socket::CBuffer* buffer) override;

   IConnectorCallback* m_callback;
   Socket::CAsyncSocket* m_socket;
};

} // namespace Velmora::OpenSSL
