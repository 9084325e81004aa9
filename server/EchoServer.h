#pragma once

// The echo server: an SSL socket server that assembles each connection's
// decrypted byte stream into messages (a 4-byte big-endian payload length,
// then that many bytes) and hands every complete message to the echo worker
// pool, which writes it back. A message larger than the message buffer is
// refused with "Too much data! Go away!\r\n" and the connection is shut down.

#include <OpenSSL/SSLSocketServer.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionTimer.h>
#include <Socket/Reference.h>
#include <server/EchoCounters.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace Velmora::Kelvane
{

class IMessageSink;

// One per port. The pool, the context, the I/O pool and both allocators
// belong to the caller and outlive the server. Assembly of one connection
// runs inside its SSL connector's lock, so it needs no lock of its own;
// different connections are assembled in parallel on the I/O threads.
// It counts what its connections do (EchoCounters.h) and, as the connection
// timer's listener, which of them the timer closes.
class CSocketServer : public OpenSSL::CSocketServer, public Socket::IConnectionTimerListener
{
public:
   // The state of one connection's assembly, kept in the socket's slot
   // m_perConnectionIndex from the accept until the socket is released.
   // Used by the I/O thread that assembles the connection (inside the
   // connector's lock); the next number alone is interlocked.
   class PerConnectionData
   {
   public:
      explicit PerConnectionData(Socket::CBufferAllocator& allocator);

      // Releases a partly assembled message; never throws.
      ~PerConnectionData();

      PerConnectionData(const PerConnectionData&) = delete;
      PerConnectionData& operator=(const PerConnectionData&) = delete;

      bool HasBuffer() const { return static_cast<bool>(m_pBuffer); }

      // A new message buffer numbered from m_nextSequenceNumber; size 0.
      // Throws CException "Unexpected: buffer not null" if one is present.
      void NewBuffer();

      // Appends to the message buffer. Throws CException "Unexpected:
      // buffer is null" without one.
      void AddData(const std::uint8_t* data, std::uint32_t length);

      // The message with its reference; no buffer and size 0 afterwards.
      Socket::CBuffer* DetachBuffer();

      // Size of the message being assembled, header included; 0 while its
      // length field is incomplete.
      std::uint32_t m_messageSize = 0;
      Socket::TReference<Socket::CBuffer> m_pBuffer;
      std::atomic<std::uint32_t> m_nextSequenceNumber{0};
      Socket::CBufferAllocator& m_allocator;

      // Set once the connection has been refused: nothing it sends is
      // looked at again.
      bool m_refused = false;
      // While a refusal waits behind earlier echoes: one past its last
      // byte, so that the write that completes it can be recognised.
      std::atomic<const std::uint8_t*> m_pendingRefusalEnd{nullptr};

      // Set once decrypted data has arrived: the handshake had finished.
      bool m_gotData = false;
      // Set by the connection timer's thread before it closes the connection.
      std::atomic<bool> m_timedOut{false};

      // The peer's socket address as accepted (IPv4 or IPv6), kept as it
      // came: it becomes text only for a failure's trace line.
      std::array<std::uint8_t, 28> m_peerAddress{};
      std::uint32_t m_peerAddressLength = 0;
   };

   // The back-pressure bound the program gives its servers: a connection
   // with this much unsent output and unechoed messages is not read until
   // half of it has drained.
   static constexpr std::uint32_t kMaxPendingBytes = 256 * 1024;

   // The constructing thread, before the socket allocator hands out its
   // first socket (it reserves the slot "CSocketServer - m_perConnectionIndex",
   // the same one for every echo server on that allocator). maxPendingBytes:
   // the back-pressure bound (0: none); a message counts toward it from its
   // dispatch until a worker has echoed it.
   CSocketServer(IMessageSink& threadPool, std::uint32_t messageBufferSize,
                 const OpenSSL::CSSLContext& context, bool requireClientCertificate,
                 std::uint32_t address, std::uint16_t port, Socket::IIOPool& ioPool,
                 Socket::CAsyncSocketAllocator& socketAllocator,
                 Socket::CBufferAllocator& bufferAllocator, int backlog,
                 std::uint32_t maxPendingBytes = 0);

   // The controlling thread. An accept thread that still runs (a start-up
   // that failed after Start) is shut down first, so that it never calls
   // into a part of this object that is already gone.
   ~CSocketServer() override;

   // The I/O thread running the connector's pump, its lock held: the
   // decrypted bytes go straight to ReadCompleted.
   void DeliverPlainText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override;

   // Any thread that writes to the socket: the base's write; once the last
   // byte of a refusal that waited behind earlier echoes has been queued,
   // the connection is shut down.
   void Write(Socket::CAsyncSocket* socket, const char* data, std::uint32_t length) override;
   using OpenSSL::CSocketServer::Write;

#if VELMORA_STAGE_TIMES
   // The thread running the connector's pump: counts the record for the connection's stamps,
   // then posts it as the base does.
   void WriteCipherText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override;
#endif

   // An echo worker, before the writes of one echo: holds the connection's sends, so that the
   // echo's three records go to the socket together (OpenSSL::CSocketServer::HoldSends);
   // not while a refusal waits its turn, whose last write shuts the connection down. True if
   // held: then ReleaseEchoSends after the writes.
   bool HoldEchoSends(Socket::CAsyncSocket* socket);
   void ReleaseEchoSends(Socket::CAsyncSocket* socket)
   {
      ReleaseSends(socket);
   }

   // Any thread: this port's counters.
   const CEchoCounters& GetCounters() const
   {
      return m_counters;
   }

   // The connection timer's thread, its lock held: marks the connection as
   // closed by a time-out; an idle one is sent close_notify and closed
   // gracefully where it can be (OpenSSL::CSocketServer::CloseWithCloseNotify). Every echo server
   // on one socket allocator shares the per-connection slot, so the listener of a timer that serves
   // several of them may be any one of them.
   void OnTimingOut(Socket::CAsyncSocket* socket, bool inHandshake) noexcept override;

protected:
   // The accept thread, no lock held: creates the connection's message
   // assembly and the worker pool's list, then lets the SSL layer attach
   // the connector and post the first receive, so both exist before any
   // data can arrive.
   void OnConnectionEstablished(Socket::CAsyncSocket* socket, Socket::CBuffer* address) override;

   // The I/O thread: the SSL layer's filter. A failure it throws (a refused
   // handshake) leaves with the peer's address appended to its message, so
   // that the trace line of the connection manager's handler names the peer.
   bool FilterReadCompleted(Socket::CAsyncSocket* socket, Socket::CBuffer*& buffer) override;

#if VELMORA_STAGE_TIMES
   // The I/O thread whose send completed: counts the record as sent for the connection's
   // stamps, then completes it as the base does.
   bool FilterWriteCompleted(Socket::CAsyncSocket* socket, Socket::CBuffer*& buffer) override;
#endif

   // The accept thread, no lock held: traces "OnSecureConnectionEstablished".
   void OnSecureConnectionEstablished(Socket::CAsyncSocket* socket,
                                      Socket::CBuffer* address) override;

   // The I/O thread, inside the connection's connector lock: assembles the
   // bytes into messages. Nothing propagates; a failure is traced and shuts
   // the connection down.
   void ReadCompleted(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override;

   // The thread dropping the socket's last reference, no lock held:
   // hands the close to the worker pool (which closes gracefully).
   bool OnConnectionClosing(Socket::CAsyncSocket* socket) override;

   // The thread that released the socket, no lock held: counts the close
   // (and how the connection ended) while its connector is still there,
   // then lets the SSL layer delete the connector.
   void OnSocketReleased(Socket::CAsyncSocket* socket) override;

   // The thread that released the socket, no lock held: deletes the
   // connection's assembly and the worker pool's list.
   void OnSecureSocketReleased(Socket::CAsyncSocket* socket) override;

   // Any thread, no lock held: traces "OnError - " + message.
   void OnError(const std::wstring& message) override;
   using OpenSSL::CSocketServer::OnError;

   // The controlling thread: the base's listening socket, on the port it
   // was bound to before when the server was built with port 0, so that it
   // listens on the same port again after a pause.
   Platform::SocketHandle BindListeningSocket(std::uint32_t address, std::uint16_t port,
                                              int backlog) override;

private:
   void ProcessDataStream(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer);

   // Writes the refusal once every earlier message of the connection has
   // been echoed and shuts the connection down, or leaves that to the
   // write that completes the refusal (see Write).
   void RefuseConnection(Socket::CAsyncSocket* socket, PerConnectionData& data);

   PerConnectionData* GetPerConnectionData(Socket::CAsyncSocket* socket) const;

   // A failure's text with " - peer " and the connection's address (as
   // "a.b.c.d:port" or "[ipv6]:port") appended, before the line break that
   // ends an OpenSSL error list. Any thread while the socket is held.
   std::wstring WithPeer(Socket::CAsyncSocket* socket, std::wstring text) const;

   static std::uint32_t GetMinimumMessageSize()
   {
      return 4;
   }

   // The first 4 bytes, big-endian, plus 4; wide enough never to wrap.
   static std::uint64_t GetMessageSize(const Socket::CBuffer* buffer);

   // Appends at most `maximum` bytes of `read` from `offset` to `message`;
   // returns how many.
   static std::uint32_t CopyData(Socket::CBuffer* message, std::uint32_t maximum,
                                 const Socket::CBuffer* read, std::uint32_t offset);

   Socket::CBufferAllocator m_messageAllocator;
   // Where complete messages and close requests go: the echo worker pool.
   IMessageSink& m_threadPool;
   const std::uint32_t m_perConnectionIndex;
   CEchoCounters m_counters;
};

} // namespace Velmora::Kelvane
