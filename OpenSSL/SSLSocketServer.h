#pragma once

// The listening socket server with SSL underneath the application: every
// connection gets its own connector through the connection manager's filter
// hooks, so that the socket carries cipher text while the application reads
// and writes plain text through the ordinary ReadCompleted and Write paths.
// Built without a context it is the plain server, apart from calling the
// three secure-connection hooks.

#include <OpenSSL/SocketConnector.h>
#include <Socket/SocketServer.h>

#include <atomic>
#include <cstdint>

namespace Velmora::OpenSSL
{

class CSSLContext;
class CSSLContextSource;

// Every constructor must run before the socket allocator hands out its first
// socket (it reserves the connector's user-data slot). The context and the
// allocators belong to the caller and must outlive the server. The server
// takes no lock of its own: each connector serialises the work on its
// connection, and the connector slot is written only before the first
// receive is posted and after the last socket reference has gone.
class CSocketServer : public Socket::CSocketServer, public IConnectorCallback
{
public:
   // SSL on every connection, made from `context`; with
   // `requireClientCertificate` a client must present a certificate that
   // verifies, or its handshake fails (and is sent the alert). A session
   // resumes only on a server with the same demand: each demand has its own
   // session identifier context. maxPendingBytes: the connection manager's
   // back-pressure bound (0: none).
   CSocketServer(const CSSLContext& context, bool requireClientCertificate, std::uint32_t address,
                 std::uint16_t port, Socket::IIOPool& ioPool,
                 Socket::CAsyncSocketAllocator& socketAllocator,
                 Socket::CBufferAllocator& bufferAllocator, int backlog,
                 std::uint32_t maxPendingBytes = 0);

   // As above when `useSSL`; otherwise no SSL at all.
   CSocketServer(bool useSSL, const CSSLContext& context, bool requireClientCertificate,
                 std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                 Socket::CAsyncSocketAllocator& socketAllocator,
                 Socket::CBufferAllocator& bufferAllocator, int backlog,
                 std::uint32_t maxPendingBytes = 0);

   // No SSL.
   CSocketServer(std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                 Socket::CAsyncSocketAllocator& socketAllocator,
                 Socket::CBufferAllocator& bufferAllocator, int backlog,
                 std::uint32_t maxPendingBytes = 0);

   ~CSocketServer() override;

   // Any thread, also while connections are being accepted: every
   // connection made from then on takes the current context of `source`
   // (which must outlive the server) instead of the one given at
   // construction; connections already made keep theirs. Null goes back to
   // that one. Nothing changes for a server built without SSL.
   void SetContextSource(const CSSLContextSource* source);

   // Before the server listens or connects: what every connection does with
   // OpenSSL's record buffers between records (RecordBuffers, in
   // OpenSSL/Connector.h). kDefaultRecordBuffers keeps an idle connection
   // small; a busy engine keeps them and saves an allocation per record.
   static constexpr RecordBuffers kDefaultRecordBuffers = RecordBuffers::ReleasedWhenIdle;
   void SetRecordBuffers(RecordBuffers recordBuffers) { m_recordBuffers = recordBuffers; }

   // Before the server listens or connects: where every connection's cipher
   // text waits between the socket's buffers and OpenSSL (CipherTextBIOs, in
   // OpenSSL/Connector.h). kDefaultCipherTextBIOs copies through memory BIOs;
   // a busy engine reads and writes the socket's buffers themselves.
   static constexpr CipherTextBIOs kDefaultCipherTextBIOs = CipherTextBIOs::Memory;
   void SetCipherTextBIOs(CipherTextBIOs bios) { m_cipherTextBIOs = bios; }

   // Before the server listens or connects: whether every connection's
   // OpenSSL reads all waiting cipher text at once (CAsyncConnector::
   // SetReadAhead). Off by default; a busy engine saves a BIO read and a
   // control call per record.
   static constexpr bool kDefaultReadAhead = false;
   void SetReadAhead(bool readAhead) { m_readAhead = readAhead; }

   // Any thread holding a reference, around the writes of one reply: the records those writes
   // make go to the socket together when the hold is released (CAsyncConnector::HoldSends),
   // in as few sends as their bytes fill buffers. Without a connector nothing is held (false).
   // ReleaseSends, only after a HoldSends that returned true, may throw as Write does.
   bool HoldSends(Socket::CAsyncSocket* socket);
   void ReleaseSends(Socket::CAsyncSocket* socket);

   // IConnectorCallback, on the thread running a connector's pump, with that
   // connector's lock held.

   // Queues the decrypted buffer as a filtered read completion (numbered by
   // the socket's counter 2): the application's ReadCompleted runs later on
   // an I/O thread, outside the connector's lock.
   void DeliverPlainText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override;

   // Queues the cipher text as a write (one outstanding write counted,
   // numbered by counter 3), sent in that order.
   void WriteCipherText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override;

   // Leaves the verdict to OpenSSL's own verification.
   int VerifyPeer(int preverifyOk, X509_STORE_CTX* store) override;

protected:
   // The accept thread, no lock held: a new connection was accepted (after
   // its connector was attached and its first receive posted, with SSL).
   virtual void OnSecureConnectionEstablished(Socket::CAsyncSocket* socket,
                                              Socket::CBuffer* address);

   // The thread that called Connect, no lock held: a new outbound connection.
   virtual void OnSecureOutgoingConnectionEstablished(Socket::CAsyncSocket* socket,
                                                      const Socket::InternetAddress& address,
                                                      std::uintptr_t userData);

   // The thread that released the socket, no lock held, after the
   // connection's connector was deleted. Must not AddRef the socket.
   virtual void OnSecureSocketReleased(Socket::CAsyncSocket* socket);

   // The accept thread: the connection timer (if any) watches the connection
   // (its handshake, with SSL), then a connector in accept state is attached.
   void OnConnectionEstablished(Socket::CAsyncSocket* socket, Socket::CBuffer* address) override;

   // The thread that called Connect: attaches a connector in connect state.
   void OnOutgoingConnectionEstablished(Socket::CAsyncSocket* socket,
                                        const Socket::InternetAddress& address,
                                        std::uintptr_t userData) override;

   // The thread that released the socket: deletes the connector.
   void OnSocketReleased(Socket::CAsyncSocket* socket) override;

   // The thread calling Read: refused on an SSL connection, which keeps
   // exactly one receive of its own outstanding.
   bool FilterReadRequest(Socket::CAsyncSocket* socket, Socket::CBuffer*& buffer) override;

   // I/O thread: the cipher text goes into the connector (which decrypts what
   // it can; a finished handshake is reported to the connection timer), then
   // the next receive is posted. A connector failure leaves
   // this filter, and no receive is posted.
   bool FilterReadCompleted(Socket::CAsyncSocket* socket, Socket::CBuffer*& buffer) override;

   // The thread calling Write: the plain text goes into the connector, which
   // encrypts it; a connector failure reaches the caller of Write.
   bool FilterWriteRequest(Socket::CAsyncSocket* socket, Socket::CBuffer*& buffer) override;

   // I/O thread: back-pressure holds a receive back only while the
   // connection's output can drain without the peer's data, so never during
   // a handshake.
   bool MayHoldBackRead(Socket::CAsyncSocket* socket) override;

   // I/O thread: sends of cipher text complete the ordinary way.
   bool FilterWriteCompleted(Socket::CAsyncSocket* socket, Socket::CBuffer*& buffer) override;

   // Any thread holding a reference, up to and including OnSocketReleased
   // (before this class's part of it): whether the connection's TLS
   // handshake has finished (true without SSL). Takes the connector's lock.
   bool IsHandshakeFinished(Socket::CAsyncSocket* socket) const;

   // Closing (SSLSocketServerClose.cpp). A TLS connection the server
   // closes gets the close_notify alert first, whenever it can still be sent
   // at once: once the handshake has finished, while nothing else of the
   // connection is on its way out. After the peer's close_notify no receive
   // is posted: once the application has sent what it still had and drops
   // the connection, the server's close_notify answers it and the connection
   // ends.

   // Any thread holding a reference: sends the connection's close_notify
   // now, if it can (see above); true if it went out.
   bool SendCloseNotify(Socket::CAsyncSocket* socket);

   // Any thread holding a reference (or the socket's lock): if the
   // connection's close_notify can be sent now, sends it and closes the
   // connection gracefully; true if it did. Otherwise nothing happens.
   bool CloseWithCloseNotify(Socket::CAsyncSocket* socket);

   // A send (or both-ways) shutdown: the close_notify goes out before it.
   bool AllowShutdown(Socket::CAsyncSocket* socket, Socket::ShutdownHow how) override;

   // A graceful close: the close_notify goes out before it.
   bool AllowClose(Socket::CAsyncSocket* socket) override;

   // The last reference has gone (an application that keeps the default):
   // a connection that could be sent its close_notify is closed gracefully
   // after it, any other is reset as before.
   bool OnConnectionClosing(Socket::CAsyncSocket* socket) override;

public:
   // The controlling thread: every connection of the socket allocator that
   // can be sent its close_notify is, and is closed gracefully; then the
   // shutdown goes on as before (the rest are reset).
   void InitiateShutdown() override;

private:
   CSocketConnector* GetConnector(Socket::CAsyncSocket* socket) const;
   void AttachConnector(Socket::CAsyncSocket* socket, bool acceptState);
   // The speed settings (SetRecordBuffers, SetReadAhead, SetCipherTextBIOs)
   // on a new connector.
   void ApplyConnectorSettings(CSocketConnector& connector) const;

   const CSSLContext* const m_context;
   std::atomic<const CSSLContextSource*> m_contextSource{nullptr};
   const bool m_requireClientCertificate;
   const std::uint32_t m_connectorSlot;
   RecordBuffers m_recordBuffers = kDefaultRecordBuffers;
   bool m_readAhead = kDefaultReadAhead;
   CipherTextBIOs m_cipherTextBIOs = kDefaultCipherTextBIOs;
   Socket::CBufferAllocator& m_bufferAllocator;
};

} // namespace Velmora::OpenSSL
