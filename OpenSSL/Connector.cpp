#include <OpenSSL/Connector.h>

#include <OpenSSL/BufferBIO.h>
#include <OpenSSL/Exception.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>
#include <Socket/Reference.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cassert>

namespace Velmora::OpenSSL
{

using Socket::CBuffer;
using Socket::CInOrderBufferList;
using Socket::TReference;
using Win32::CCriticalSection;

namespace
{

// Every connector stores itself in its SSL object under this index, so that
// the verify callback, which OpenSSL calls without any argument of ours, can
// find it. Obtained once, before main runs.
const int s_connectorIndex =
    SSL_get_ex_new_index(0, const_cast<char*>("CAsyncConnector::this"), nullptr, nullptr, nullptr);

// A memory BIO keeps the largest buffer it ever needed. The outgoing one,
// once emptied after holding more than this (a handshake flight, a burst of
// records), is replaced by a fresh one, so an idle connection does not keep
// it. (The incoming one never holds much more than one received buffer.)
constexpr std::size_t kKeptBIOCapacity = 2048;

// The bytes waiting in a memory BIO: what was written into it less what was
// read out of it. BIO_ctrl_pending says the same through a control call, which
// costs a dispatch and a callback check; the pump asks several times for
// every record. Both BIOs are only ever written and read (never reset), and
// a renewed BIO starts its counts afresh.
std::size_t Pending(BIO* bio)
{
   const std::size_t pending = BIO_number_written(bio) - BIO_number_read(bio);
   assert(pending == BIO_ctrl_pending(bio));
   return pending;
}

bool IsBenign(int error)
{
   return error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN;
}

} // namespace

CAsyncConnector::CAsyncConnector(const CSSLContext& context, IPlainTextSink& sink,
                                 Socket::CBufferAllocator& allocator)
    : m_ssl(SSL_new(context.GetContext())), m_sink(sink),
      m_received(m_lock, CInOrderBufferList::Locking::CallerHoldsTheLock),
      m_toSend(m_lock, CInOrderBufferList::Locking::CallerHoldsTheLock), m_allocator(allocator)
{
   if (m_ssl != nullptr)
   {
      m_incoming = BIO_new(BIO_s_mem());
      m_outgoing = BIO_new(BIO_s_mem());
   }

   if (m_ssl == nullptr || m_incoming == nullptr || m_outgoing == nullptr)
   {
      const unsigned long error = ERR_get_error();
      BIO_free(m_incoming);
      BIO_free(m_outgoing);
      SSL_free(m_ssl);
      throw CException(L"CAsyncConnector::CAsyncConnector()", error);
   }

   SSL_set_bio(m_ssl, m_incoming, m_outgoing);
   SSL_set_ex_data(m_ssl, s_connectorIndex, this);

   // OpenSSL's record buffers (about 16 KiB each way) are the bulk of a
   // connection's memory, and an idle connection needs neither: they are
   // given back whenever no record is partly read or written.
   SetRecordBuffers(RecordBuffers::ReleasedWhenIdle);
}

CAsyncConnector::~CAsyncConnector()
{
   // OpenSSL drops a session from the cache when its connection is freed
   // without a finished close, since the peer may have been cut off. A peer
   // whose close_notify arrived ended cleanly, and its session is worth
   // resuming: the close counts as finished (nothing is sent).
   if ((SSL_get_shutdown(m_ssl) & SSL_RECEIVED_SHUTDOWN) != 0)
   {
      SSL_set_shutdown(m_ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
   }

   // The SSL object owns both BIOs. The lists release what they still hold
   // as they are destroyed, the to-send list first.
   SSL_free(m_ssl);
   m_ssl = nullptr;
   m_incoming = nullptr;
   m_outgoing = nullptr;
}

void CAsyncConnector::SetConnectState()
{
   CCriticalSection::Owner lock(m_lock);
   SSL_set_connect_state(m_ssl);
}

void CAsyncConnector::SetAcceptState()
{
   CCriticalSection::Owner lock(m_lock);
   SSL_set_accept_state(m_ssl);
}

void CAsyncConnector::SetRecordBuffers(RecordBuffers recordBuffers)
{
   CCriticalSection::Owner lock(m_lock);
   if (recordBuffers == RecordBuffers::Kept)
   {
      SSL_clear_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
   }
   else
   {
      SSL_set_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
   }
}

void CAsyncConnector::SetCipherTextBIOs(CipherTextBIOs bios)
{
   CCriticalSection::Owner lock(m_lock);
   if (bios == m_bios)
   {
      return;
   }

   BIO* incoming = nullptr;
   BIO* outgoing = nullptr;
   if (bios == CipherTextBIOs::Buffers)
   {
      incoming = BufferBIO::New(m_allocator);
      outgoing = BufferBIO::New(m_allocator);
   }
   else
   {
      incoming = BIO_new(BIO_s_mem());
      outgoing = BIO_new(BIO_s_mem());
   }
   if (incoming == nullptr || outgoing == nullptr)
   {
      const unsigned long error = ERR_get_error();
      BIO_free(incoming);
      BIO_free(outgoing);
      throw CException(L"CAsyncConnector::SetCipherTextBIOs()", error);
   }

   // Nothing has been queued, so the old BIOs hold nothing; SSL_set_bio
   // frees them.
   SSL_set_bio(m_ssl, incoming, outgoing);
   m_incoming = incoming;
   m_outgoing = outgoing;
   m_bios = bios;
}

void CAsyncConnector::SetReadAhead(bool readAhead)
{
   CCriticalSection::Owner lock(m_lock);
   SSL_set_read_ahead(m_ssl, readAhead ? 1 : 0);
}

void CAsyncConnector::SetIdContext(std::uint32_t value)
{
   CCriticalSection::Owner lock(m_lock);
   SSL_set_session_id_context(m_ssl, reinterpret_cast<const unsigned char*>(&value), sizeof value);
}

void CAsyncConnector::SetVerifyMode(int mode)
{
   CCriticalSection::Owner lock(m_lock);
   SSL_set_verify(m_ssl, mode, &CAsyncConnector::VerifyCallback);

   if (mode != m_verifyMode)
   {
      Rehandshake();
   }
}

bool CAsyncConnector::IsHandshakeFinished()
{
   CCriticalSection::Owner lock(m_lock);
   return !m_failed && SSL_is_init_finished(m_ssl) == 1;
}

void CAsyncConnector::Rehandshake()
{
   CCriticalSection::Owner lock(m_lock);

   if (!SSL_is_init_finished(m_ssl) || SSL_version(m_ssl) >= TLS1_3_VERSION)
   {
      return;
   }

   // A resumed session would skip the certificate exchange that a new
   // verify mode asks for, so the renegotiation is a full handshake.
   SSL_set_options(m_ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);

   int result = SSL_renegotiate(m_ssl);
   if (result <= 0)
   {
      throw CException(L"CAsyncConnector::Rehandshake()", static_cast<unsigned long>(result));
   }

   result = SSL_do_handshake(m_ssl);
   if (result <= 0)
   {
      throw CException(L"CAsyncConnector::Rehandshake()", static_cast<unsigned long>(result));
   }
}

void CAsyncConnector::QueuePlainText(CBuffer* buffer)
{
   buffer->AddRef();
   OnPlainTextQueued(buffer);
   Queue(m_toSend, buffer, &CAsyncConnector::PlainTextConsumed);
   Process();
}

void CAsyncConnector::HoldSends()
{
   CCriticalSection::Owner lock(m_lock);
   ++m_sendsHeld;
}

void CAsyncConnector::ReleaseSends()
{
   {
      CCriticalSection::Owner lock(m_lock);
      --m_sendsHeld;
   }
   Process();
}

void CAsyncConnector::QueueCipherText(CBuffer* buffer)
{
   buffer->AddRef();
   OnCipherTextQueued(buffer);
   Queue(m_received, buffer, &CAsyncConnector::CipherTextConsumed);
   Process();
}

void CAsyncConnector::Queue(CInOrderBufferList& list, CBuffer* buffer,
                            void (CAsyncConnector::*consumed)(std::uint32_t))
{
   CCriticalSection::Owner lock(m_lock);

   // Refused (a broken connection, or a number already queued): the
   // references taken for the buffer go back, or the write would stay
   // outstanding and the socket open for ever.
   auto reference = TReference<CBuffer>::Adopt(buffer);
   try
   {
      if (m_failed)
      {
         // The connection is broken for good: nothing can be taken any more.
         HandleError(SSL_ERROR_SSL);
      }

      list.AddBuffer(buffer);
   }
   catch (...)
   {
      (this->*consumed)(1);
      throw;
   }
   // The list holds it now.
   reference.release();
}

int CAsyncConnector::VerifyPeer(int preverifyOk, X509_STORE_CTX* /*store*/)
{
   return preverifyOk;
}

int CAsyncConnector::VerifyCallback(int preverifyOk, X509_STORE_CTX* store)
{
   try
   {
      SSL* ssl = static_cast<SSL*>(
          X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
      if (ssl == nullptr)
      {
         return 0;
      }

      auto* connector = static_cast<CAsyncConnector*>(SSL_get_ex_data(ssl, s_connectorIndex));
      if (connector == nullptr)
      {
         return 0;
      }

      return connector->VerifyPeer(preverifyOk, store);
   }
   catch (...)
   {
      return 0;
   }
}

void CAsyncConnector::Process()
{
   CCriticalSection::Owner lock(m_lock);

   // Both taken before any step runs: a nested pump started from a hook may
   // change the lists meanwhile.
   const bool toSendPending = !m_toSend.IsEmpty();
   // Received bytes that OpenSSL has not read yet stay in a chain of buffers
   // (a pass broken off by its sink leaves them there).
   const bool receivedPending =
       !m_received.IsEmpty() || (m_bios == CipherTextBIOs::Buffers && IncomingPending() != 0);

   // Records kept while sends were held go out once the last hold is released.
   const bool heldRecords = m_sendsHeld == 0 && OutgoingPending() != 0;
   if (!(toSendPending && !m_writeWaitsForRead) && !receivedPending && !heldRecords)
   {
      return;
   }

   try
   {
      if (receivedPending)
      {
         DecryptReceived();
      }

      // Read again: the decrypt pass may have cleared it.
      if (!m_writeWaitsForRead && toSendPending)
      {
         EncryptPending();
      }

      if (OutgoingPending() != 0 && m_sendsHeld == 0)
      {
         SendPending();
      }
      m_waitingForPeer.store(SSL_in_init(m_ssl) != 0 || m_writeWaitsForRead,
                             std::memory_order_release);
   }
   catch (...)
   {
      // Nothing more can be sent, whatever is read.
      m_waitingForPeer.store(false, std::memory_order_release);
      // No later pass may come to report what was consumed (after a failure
      // no receive is posted), so it is reported now. After a fatal OpenSSL
      // error nothing queued can ever be taken: every reference the
      // connector holds goes back, so that the socket can close. The alert
      // OpenSSL produced goes out first: its send holds the socket open
      // until the peer has it, so the peer learns why it was refused.
      if (m_failed)
      {
         SendAlert();
         GiveUpQueuedBuffers();
      }
      ReportConsumed();
      throw;
   }
}

bool CAsyncConnector::ConsumeBuffer(CInOrderBufferList& list, CBuffer* buffer, int taken)
{
   const auto used = static_cast<std::int64_t>(buffer->GetUsed());

   if (taken == used)
   {
      buffer->Release();
      list.ProcessBuffer();
      return true;
   }

   if (taken <= 0)
   {
      list.AddBuffer(buffer);
   }
   else if (taken < used)
   {
      buffer->DiscardFront(static_cast<std::uint32_t>(taken));
      list.AddBuffer(buffer);
   }

   return false;
}

void CAsyncConnector::DecryptReceived()
{
   CBuffer* buffer = m_received.GetNext();

   // In a chain of buffers the bytes of a pass broken off before wait for
   // OpenSSL: they are read first.
   if (buffer == nullptr && IncomingPending() == 0)
   {
      return;
   }

   do
   {
      int written = 0;
      if (buffer != nullptr)
      {
         written = FeedIncoming(buffer);
         buffer = written > 0 ? m_received.GetNext() : nullptr;
      }

      int read = 0;
      do
      {
         {
            const auto plain = TReference<CBuffer>::Adopt(m_allocator.Allocate());

            try
            {
               m_writeWaitsForRead = false;
               read = SSL_read(m_ssl, plain->GetData(), static_cast<int>(plain->GetSize()));

               if (read > 0)
               {
                  plain->MarkUsed(static_cast<std::uint32_t>(read));
                  m_sink.PlainTextReceived(plain.get());
               }
            }
            catch (...)
            {
               if (buffer != nullptr)
               {
                  m_received.AddBuffer(buffer);
               }
               throw;
            }
         }

         if (read <= 0)
         {
            const int error = SSL_get_error(m_ssl, read);
            if (error == SSL_ERROR_ZERO_RETURN)
            {
               m_peerClosed.store(true, std::memory_order_release);
            }
            if (!IsBenign(error))
            {
               if (buffer != nullptr)
               {
                  // Taken out of the list but not yet offered: back it goes.
                  m_received.AddBuffer(buffer);
               }
               HandleError(error);
            }
         }
         // Nothing decrypted is left and no cipher text waits: another
         // SSL_read could only ask for more input (and would set up and give
         // back a record buffer to say so).
      } while (read > 0 && (SSL_has_pending(m_ssl) == 1 || IncomingPending() > 0));

      CollectDrained();
   } while (buffer != nullptr);

   CipherTextConsumed(m_ciphertextConsumed);
   m_ciphertextConsumed = 0;
}

int CAsyncConnector::FeedIncoming(CBuffer* buffer)
{
   const std::uint32_t used = buffer->GetUsed();
   if (m_bios == CipherTextBIOs::Buffers && used != 0)
   {
      // OpenSSL reads the bytes where they are; the chain gives the buffer
      // back once they are all read (CollectDrained counts it then).
      try
      {
         BufferBIO::Append(m_incoming, buffer);
      }
      catch (...)
      {
         m_received.AddBuffer(buffer);
         throw;
      }
      m_received.ProcessBuffer();
      return static_cast<int>(used);
   }

   const int written =
       used == 0 ? 0 : BIO_write(m_incoming, buffer->GetData(), static_cast<int>(used));
   if (ConsumeBuffer(m_received, buffer, written))
   {
      ++m_ciphertextConsumed;
   }
   return written;
}

std::size_t CAsyncConnector::IncomingPending() const
{
   return m_bios == CipherTextBIOs::Buffers ? BufferBIO::Pending(m_incoming) : Pending(m_incoming);
}

std::size_t CAsyncConnector::OutgoingPending() const
{
   return m_bios == CipherTextBIOs::Buffers ? BufferBIO::Pending(m_outgoing) : Pending(m_outgoing);
}

void CAsyncConnector::CollectDrained()
{
   if (m_bios != CipherTextBIOs::Buffers)
   {
      return;
   }
   // After the peer's close_notify OpenSSL reads nothing more: what is left
   // would hold its buffers, and the socket, for ever.
   m_ciphertextConsumed += m_peerClosed.load(std::memory_order_relaxed)
                               ? BufferBIO::Clear(m_incoming)
                               : BufferBIO::TakeDrained(m_incoming);
}

void CAsyncConnector::EncryptPending()
{
   CBuffer* buffer = m_toSend.GetNext();

   while (buffer != nullptr)
   {
      // An empty write has nothing to encrypt; SSL_write of 0 bytes would
      // report a failure. It counts as taken.
      const int written = buffer->GetUsed() == 0 ? 0
                                                 : SSL_write(m_ssl, buffer->GetData(),
                                                             static_cast<int>(buffer->GetUsed()));
      const bool empty = buffer->GetUsed() == 0;

      if (ConsumeBuffer(m_toSend, buffer, written))
      {
         ++m_plaintextConsumed;
      }

      if (written > 0 || empty)
      {
         buffer = m_toSend.GetNext();
         continue;
      }

      const int error = SSL_get_error(m_ssl, written);
      if (error == SSL_ERROR_WANT_READ)
      {
         // The buffer is back in the list; it is offered again after the
         // next decrypt pass.
         m_writeWaitsForRead = true;
      }
      else if (error != SSL_ERROR_NONE && error != SSL_ERROR_ZERO_RETURN)
      {
         HandleError(error);
      }
      break;
   }
}

void CAsyncConnector::SendPending()
{
   if (m_bios == CipherTextBIOs::Buffers)
   {
      // The records are in the buffers they leave in.
      while (CBuffer* filled = BufferBIO::TakeFront(m_outgoing))
      {
         const auto cipher = TReference<CBuffer>::Adopt(filled);
         SendCipherText(cipher.get());
      }
      PlainTextConsumed(m_plaintextConsumed);
      m_plaintextConsumed = 0;
      return;
   }

   std::size_t pending = Pending(m_outgoing);
   const bool large = pending > kKeptBIOCapacity;

   for (; pending > 0; pending = Pending(m_outgoing))
   {
      int read = 0;
      {
         const auto cipher = TReference<CBuffer>::Adopt(m_allocator.Allocate());
         read = BIO_read(m_outgoing, cipher->GetData(), static_cast<int>(cipher->GetSize()));
         if (read > 0)
         {
            cipher->MarkUsed(static_cast<std::uint32_t>(read));
            SendCipherText(cipher.get());
         }
      }

      if (read <= 0 && !BIO_should_retry(m_outgoing))
      {
         const int error = SSL_get_error(m_ssl, read);
         if (!IsBenign(error))
         {
            HandleError(error);
         }
      }
   }

   if (large)
   {
      RenewOutgoingBIO();
   }

   PlainTextConsumed(m_plaintextConsumed);
   m_plaintextConsumed = 0;
}

void CAsyncConnector::SendAlert() noexcept
{
   // Whatever is left in the outgoing BIO after a fatal error is what OpenSSL
   // wrote on its way out: the alert, perhaps behind handshake messages of
   // the same flight. A failure to send it changes nothing; the error that
   // is being thrown already reports the connection.
   try
   {
      while (OutgoingPending() > 0)
      {
         const auto cipher = TReference<CBuffer>::Adopt(m_allocator.Allocate());
         const int read =
             BIO_read(m_outgoing, cipher->GetData(), static_cast<int>(cipher->GetSize()));
         if (read <= 0)
         {
            break;
         }
         cipher->MarkUsed(static_cast<std::uint32_t>(read));
         SendCipherText(cipher.get());
      }
   }
   catch (...)
   {
   }
}

void CAsyncConnector::RenewOutgoingBIO()
{
   // Without a fresh BIO (out of memory) the old one simply stays.
   if (BIO* fresh = BIO_new(BIO_s_mem()))
   {
      SSL_set0_wbio(m_ssl, fresh); // frees the old one
      m_outgoing = fresh;
   }
}

void CAsyncConnector::ReportConsumed()
{
   CollectDrained();
   if (m_ciphertextConsumed != 0)
   {
      const std::uint32_t count = m_ciphertextConsumed;
      m_ciphertextConsumed = 0;
      CipherTextConsumed(count);
   }

   if (m_plaintextConsumed != 0)
   {
      const std::uint32_t count = m_plaintextConsumed;
      m_plaintextConsumed = 0;
      PlainTextConsumed(count);
   }
}

void CAsyncConnector::GiveUpQueuedBuffers()
{
   GiveUp(m_received, m_ciphertextConsumed);
   GiveUp(m_toSend, m_plaintextConsumed);
   if (m_bios == CipherTextBIOs::Buffers)
   {
      m_ciphertextConsumed += BufferBIO::Clear(m_incoming);
   }
}

void CAsyncConnector::GiveUp(CInOrderBufferList& list, std::uint32_t& consumed)
{
   // Parked buffers may wait behind a gap in their numbering (a write whose
   // number was drawn but not yet queued), so the walk steps over missing
   // numbers too. Every parked number lies above the due one, and nothing is
   // queued once the connection has failed, so the walk ends.
   while (!list.IsEmpty())
   {
      CBuffer* buffer = list.GetNext();
      if (buffer != nullptr)
      {
         buffer->Release();
         ++consumed;
      }
      list.ProcessBuffer();
   }
}

void CAsyncConnector::HandleError(int error)
{
   m_failed = true;
   throw CException(L"CAsyncConnector::HandleError()", static_cast<unsigned long>(error));
}

} // namespace Velmora::OpenSSL
