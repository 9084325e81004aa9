#pragma once

// One SSL connection run entirely in memory. Cipher text received from the
// peer and plain text the application wants to send are queued in; decrypted
// data and cipher text for the peer come out through hooks. OpenSSL never
// touches a socket: it reads from one memory BIO and writes into another
// (or reads the received buffers and writes the buffers to send themselves:
// CipherTextBIOs).
//
// Any thread may queue into a connector at any moment. All OpenSSL work for
// the connection runs under the connector's recursive lock, on the thread
// that queued, and two in-order lists put the buffers back into the order of
// their sequence numbers first: received buffers are numbered by the
// socket's read counter, plain text by its write counter.
//
// Between passes a connection holds no OpenSSL record buffers (unless a
// record has arrived only in part, or it was told to keep them) and no large
// BIO buffer, so an idle connection costs little memory.

#include <Socket/InOrderBufferList.h>
#include <Win32/CriticalSection.h>

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Velmora::Socket
{
class CBuffer;
class CBufferAllocator;
} // namespace Velmora::Socket

namespace Velmora::OpenSSL
{

class CSSLContext;

// What a connection does with OpenSSL's record buffers (about 17 KiB for
// reading and as much for writing) between records.
enum class RecordBuffers
{
   // Given back whenever no record is partly read or written, so an idle
   // connection keeps neither; every record then allocates, clears and frees
   // them again. For servers with many idle connections: the default.
   ReleasedWhenIdle,
   // Kept from the first record to the connection's end: no allocation per
   // record, about 34 KiB more per connection. For busy engines.
   Kept,
};

// Where a connection's cipher text waits between the socket's buffers and
// OpenSSL.
enum class CipherTextBIOs
{
   // OpenSSL's memory BIOs: every received buffer is copied into one, every
   // record written into the other and copied out again into buffers to
   // send; the BIOs grow, and clear what they grow by. The default.
   Memory,
   // Chains of the allocator's buffers (OpenSSL/BufferBIO.h): OpenSSL reads
   // straight out of the received buffers and writes its records straight
   // into the buffers that are sent. No copy between, nothing grown or
   // cleared; a received buffer is given back once OpenSSL has read it all,
   // and an idle connection holds no buffer either way. For busy engines.
   Buffers,
};

// Where a connector's decrypted data goes.
class IPlainTextSink
{
public:
   // The thread running the connector's pump, with the connector's lock held.
   // The buffer holds at most one allocator buffer of decrypted bytes; the
   // connector releases it when this returns, so a sink that keeps it takes
   // a reference of its own.
   virtual void PlainTextReceived(Socket::CBuffer* buffer) = 0;

   virtual ~IPlainTextSink() = default;
};

class CAsyncConnector
{
public:
   // The creator's thread. Makes the connection's SSL object from `context`
   // with a memory BIO each way. `sink` and `allocator` must outlive the
   // connector. Throws OpenSSL::CException("CAsyncConnector::CAsyncConnector()")
   // when OpenSSL cannot make the SSL object or a BIO.
   CAsyncConnector(const CSSLContext& context, IPlainTextSink& sink,
                   Socket::CBufferAllocator& allocator);

   // Once no other thread can reach the connector: frees the SSL object and
   // releases, with a trace line each, the buffers still queued.
   virtual ~CAsyncConnector();

   CAsyncConnector(const CAsyncConnector&) = delete;
   CAsyncConnector& operator=(const CAsyncConnector&) = delete;

   // The creator's thread, right after construction: client or server side
   // of the handshake.
   void SetConnectState();
   void SetAcceptState();

   // The creator's thread, before anything is queued: see RecordBuffers
   // (ReleasedWhenIdle unless this says otherwise).
   void SetRecordBuffers(RecordBuffers recordBuffers);

   // The creator's thread, before anything is queued: see CipherTextBIOs
   // (Memory unless this says otherwise). Throws
   // OpenSSL::CException("CAsyncConnector::SetCipherTextBIOs()") when
   // OpenSSL cannot make the BIOs; the connector keeps its memory BIOs then.
   void SetCipherTextBIOs(CipherTextBIOs bios);

   // The creator's thread, before anything is queued: with `readAhead`,
   // OpenSSL takes all the cipher text waiting in the incoming BIO in one
   // read, instead of a record's header and then its body (off unless this
   // says otherwise). The pump goes on while OpenSSL holds bytes, so nothing
   // waits for more input than it needs.
   void SetReadAhead(bool readAhead);

   // The creator's thread: the 4 bytes of `value`, in memory order, become
   // the connection's session identifier context.
   void SetIdContext(std::uint32_t value);

   // Any thread: verification of the peer's certificate (SSL_VERIFY_* bits),
   // through VerifyPeer. A mode other than none asks for a renegotiation
   // once the handshake has finished.
   void SetVerifyMode(int mode);

   // Any thread: true once the connection's first handshake has finished
   // (and no renegotiation is under way). Takes the connector's lock.
   bool IsHandshakeFinished();

   // Any thread: renegotiates a finished handshake below TLS 1.3 (TLS 1.3
   // has no renegotiation: nothing happens); the messages go out with the
   // next send pass. Throws OpenSSL::CException("CAsyncConnector::Rehandshake()").
   void Rehandshake();

   // Any thread: plain text to encrypt and send, numbered by the socket's
   // write counter. The connector holds a reference of its own until
   // SSL_write has taken every byte; the caller keeps its reference. Runs the
   // pump; OpenSSL failures throw OpenSSL::CException
   // ("CAsyncConnector::HandleError()"), a number already queued throws the
   // list's CException. After a fatal error the connection is broken for
   // good: the alert OpenSSL wrote for the peer is still passed to
   // SendCipherText; then every buffer still queued, and every one queued
   // later, is given back and reported consumed, so the socket's references
   // and outstanding writes balance, and each later queue operation throws
   // again.
   void QueuePlainText(Socket::CBuffer* buffer);

   // Any thread: while sends are held (the holds are counted), the records that the pump makes
   // stay in the outgoing BIO; the release of the last hold passes them on (as few allocator
   // buffers as they fill, each to SendCipherText). So a reply written in several writes, each
   // its own record, goes to the socket in fewer sends. Every HoldSends needs its ReleaseSends,
   // which may throw as QueuePlainText does; a held connector sends no close_notify.
   void HoldSends();
   void ReleaseSends();

   // Any thread: cipher text received from the peer, numbered by the
   // socket's read counter (an empty buffer stands for the peer's close).
   // References and failures as for QueuePlainText.
   void QueueCipherText(Socket::CBuffer* buffer);

   // Any thread, no lock: whether the connection's output can only make
   // progress once more of the peer's data has been read (a handshake in
   // progress, or plain text waiting for one). As of the last pump pass.
   bool IsWaitingForPeer() const { return m_waitingForPeer.load(std::memory_order_acquire); }

   // Closing (ConnectorClose.cpp).

   // Any thread, no lock: whether the peer's close_notify has been read; it
   // sends nothing more.
   bool HasPeerClosed() const { return m_peerClosed.load(std::memory_order_acquire); }

   // Any thread, also one holding a lock that a pump may wait for: the
   // connector's lock is only tried, never waited for. Makes the close_notify
   // alert for the peer and hands its bytes to `sendNow`, under the lock, so
   // that nothing can come between; once only. Nothing is made when there is
   // no alert to send (the handshake has not finished, the connection has
   // failed, the alert went already), when the lock is busy, or when
   // `nothingInFlight`, asked under the lock, says that records made before
   // are still on their way (the alert must come after them). Returns what
   // `sendNow` returned, or false. Afterwards the connection encrypts
   // nothing more.
   bool SendCloseNotify(const std::function<bool()>& nothingInFlight,
                        const std::function<bool(const std::string& alert)>& sendNow);

protected:
   // The hooks below run on the queuing thread. The two On...Queued hooks run
   // before the lock is taken; the others run inside the pump with the lock
   // held, so they may queue into this connector again on the same thread.

   // A plain-text buffer is about to be queued.
   virtual void OnPlainTextQueued(Socket::CBuffer* buffer) = 0;

   // A cipher-text buffer is about to be queued.
   virtual void OnCipherTextQueued(Socket::CBuffer* buffer) = 0;

   // Cipher text for the peer, at most one allocator buffer; released by the
   // connector when this returns.
   virtual void SendCipherText(Socket::CBuffer* buffer) = 0;

   // `count` plain-text buffers have been wholly encrypted and the cipher
   // text carrying them has been passed to SendCipherText (or, after a fatal
   // error, the buffers have been given up).
   virtual void PlainTextConsumed(std::uint32_t count) = 0;

   // `count` received buffers have been wholly fed to OpenSSL (or, after a
   // fatal error, given up).
   virtual void CipherTextConsumed(std::uint32_t count) = 0;

   // The thread running the pump, lock held, for each certificate OpenSSL
   // verifies: `preverifyOk` is OpenSSL's verdict (1 accepted, 0 rejected);
   // the result is the final one. An exception rejects the certificate.
   virtual int VerifyPeer(int preverifyOk, X509_STORE_CTX* store);

private:
   static int VerifyCallback(int preverifyOk, X509_STORE_CTX* store);

   void Process();
   void DecryptReceived();
   void EncryptPending();
   void SendPending();
   int FeedIncoming(Socket::CBuffer* buffer);
   std::size_t IncomingPending() const;
   std::size_t OutgoingPending() const;
   void CollectDrained();
   void RenewOutgoingBIO();
   void SendAlert() noexcept;
   void ReportConsumed();
   void GiveUpQueuedBuffers();
   static void GiveUp(Socket::CInOrderBufferList& list, std::uint32_t& consumed);
   void Queue(Socket::CInOrderBufferList& list, Socket::CBuffer* buffer,
              void (CAsyncConnector::*consumed)(std::uint32_t));
   bool ConsumeBuffer(Socket::CInOrderBufferList& list, Socket::CBuffer* buffer, int taken);
   [[noreturn]] void HandleError(int error);

   bool m_writeWaitsForRead = false;
   CipherTextBIOs m_bios = CipherTextBIOs::Memory;
   // Holds of HoldSends not yet released (guarded by m_lock).
   std::uint32_t m_sendsHeld = 0;
   SSL* m_ssl = nullptr;
   BIO* m_incoming = nullptr;
   BIO* m_outgoing = nullptr;
   IPlainTextSink& m_sink;
   Win32::CCriticalSection m_lock;
   // Both are only ever reached with m_lock held (Queue, Process and what
   // Process calls), so they take it no second time.
   Socket::CInOrderBufferList m_received;
   Socket::CInOrderBufferList m_toSend;
   Socket::CBufferAllocator& m_allocator;
   const int m_verifyMode = 0;
   std::uint32_t m_plaintextConsumed = 0;
   std::uint32_t m_ciphertextConsumed = 0;
   // Set by the first fatal OpenSSL error; from then on every buffer queued
   // is given back at once and the queue operation throws.
   bool m_failed = false;
   // Written at the end of every pump pass, under the lock.
   std::atomic<bool> m_waitingForPeer{true};
   // Set by the pass that reads the peer's close_notify.
   std::atomic<bool> m_peerClosed{false};
};

} // namespace Velmora::OpenSSL
