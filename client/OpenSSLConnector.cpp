/*
 * Pumps a TLS session between two chunk queues and a pair of memory BIOs, so OpenSSL itself never
 * touches a socket. Write and DataReceived each queue a block and call RunSSL, which asks GetWork
 * what is pending and runs PerformRead and PerformWrite until nothing more can move. Cipher text
 * goes through DecryptData and DataRead to the socket's ReadData, which fetches the plain text
 * with Read; plain text goes through EncryptData, and SendPendingData passes the result to the
 * socket. SetConnectState has to come before StartHandshake. The first failure stays in m_failure,
 * and the throw that follows carries no detail.
 */
#include <client/OpenSSLConnector.h>

#include <client/Afx/DebugOutput.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

// The slot in which each SSL object keeps a pointer to its connector; the static VerifyCallback
// has no other way to reach the instance.
const int g_connectorIndex = SSL_get_ex_new_index(
    0, const_cast<char*>("COpenSSLConnectorBase::this"), nullptr, nullptr, nullptr);

// OpenSSL's reasons for the errors queued on this thread, oldest first and
// each once, with the detail some carry ("SSL alert number 40"); empties the
// queue. `certificateRejected` tells whether one of them is the local
// verification's refusal.
std::string TakeErrorReasons(bool& certificateRejected)
{
   std::string reasons;
   certificateRejected = false;
   const char* data = nullptr;
   int flags = 0;
   while (const unsigned long error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags))
   {
      const char* reason = ERR_reason_error_string(error);
      std::string text = reason ? reason : "OpenSSL error " + std::to_string(error);
      if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0')
      {
         text += std::string(" (") + data + ")";
      }
      if (ERR_GET_LIB(error) == ERR_LIB_SSL &&
          ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      {
         certificateRejected = true;
      }
      // This is a substring test, so a reason already contained in a longer earlier text is
      // dropped as well as an exact repeat.
      if (reasons.find(text) == std::string::npos)
      {
         reasons += (reasons.empty() ? "" : "; ") + text;
      }
   }
   return reasons;
}

} // namespace

COpenSSLConnectorBase::COpenSSLConnectorBase(SSL_CTX* context)
{
   m_ssl = SSL_new(context);
   m_incoming = BIO_new(BIO_s_mem());
   m_outgoing = BIO_new(BIO_s_mem());
   // The SSL object takes ownership of both BIOs here, so the destructor's single SSL_free
   // releases all three and the BIOs must not be freed separately.
   SSL_set_bio(m_ssl, m_incoming, m_outgoing);
   SSL_set_ex_data(m_ssl, g_connectorIndex, this);
}

COpenSSLConnectorBase::~COpenSSLConnectorBase()
{
   SSL_free(m_ssl);
}

bool COpenSSLConnectorBase::IsHandshakeFinished() const
{
   return SSL_is_init_finished(m_ssl) != 0;
}

void COpenSSLConnectorBase::RecordFailure(int sslError)
{
   bool certificateRejected = false;
   // The queue is drained even when a failure is already recorded, because leftover entries would
   // distort a later SSL_get_error on this thread. The first recorded failure is kept.
   std::string reasons = TakeErrorReasons(certificateRejected);
   if (!m_failure.empty())
   {
      return;
   }
   if (certificateRejected)
   {
      const long verifyError = SSL_get_verify_result(m_ssl);
      // A rejected certificate thus reads, for example, "TLS handshake failed: certificate verify
      // failed: unable to get local issuer certificate", with the last part replaced by the
      // SetVerifyFailure text if there is one.
      reasons += ": " + (!m_verifyFailure.empty() ? m_verifyFailure
                                                  : X509_verify_cert_error_string(verifyError));
   }
   if (reasons.empty())
   {
      reasons = sslError == SSL_ERROR_ZERO_RETURN
                    ? "the server ended the TLS session"
                    : "OpenSSL reported error " + std::to_string(sslError) + " and no reason";
   }
   // In TLS 1.3 the server judges the client's certificate after the client
   // has finished its part: an alert before any data is still the
   // handshake's refusal.
   m_failure =
       (IsHandshakeFinished() && m_gotData ? "TLS connection failed: " : "TLS handshake failed: ") +
       reasons;
}

void COpenSSLConnectorBase::SetConnectState()
{
   SSL_set_connect_state(m_ssl);
}

void COpenSSLConnectorBase::SetVerifyMode(int mode)
{
   SSL_set_verify(m_ssl, mode, &COpenSSLConnectorBase::VerifyCallback);
   if (mode != m_verifyMode)
   {
      Rehandshake();
   }
}

void COpenSSLConnectorBase::Rehandshake()
{
   // Only an established connection renegotiates, and TLS 1.3 has no
   // renegotiation.
   if (SSL_is_init_finished(m_ssl) && SSL_version(m_ssl) < TLS1_3_VERSION)
   {
      if (SSL_renegotiate(m_ssl) <= 0)
      {
         throw "TODO";
      }
      if (SSL_do_handshake(m_ssl) <= 0)
      {
         throw "TODO";
      }
   }
}

int COpenSSLConnectorBase::VerifyPeer(int preverifyOk, X509_STORE_CTX*)
{
   // Keeps OpenSSL's own verdict; an override may change it, where 0 rejects the certificate.
   return preverifyOk;
}

int COpenSSLConnectorBase::VerifyCallback(int preverifyOk, X509_STORE_CTX* store)
{
   // An exception must not unwind through OpenSSL's C frames, so one thrown by VerifyPeer becomes
   // a rejection.
   try
   {
      SSL* ssl = static_cast<SSL*>(
          X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
      auto* connector = static_cast<COpenSSLConnectorBase*>(SSL_get_ex_data(ssl, g_connectorIndex));
      return connector->VerifyPeer(preverifyOk, store);
   }
   catch (...)
   {
      return 0;
   }
}

void COpenSSLConnectorBase::RunSSL()
{
   OutputDebugStringA("RunSSL\n");
   bool readPending = false;
   bool writePending = false;
   GetWork(readPending, writePending);
   // A write that waits for the server does not count as work, otherwise the loop would spin on a
   // chunk that OpenSSL cannot take yet. Such a chunk stays queued until DataReceived brings bytes
   // and DecryptData clears the flag.
   while ((writePending && !m_writeWaitsForRead) || readPending)
   {
      if (SSL_in_init(m_ssl))
      {
         const std::string state =
             std::string("Client waiting in connect: ") + SSL_state_string_long(m_ssl) + "\n";
         OutputDebugStringA(state.c_str());
      }
      if (readPending)
      {
         PerformRead();
      }
      // The flag is tested again because PerformRead may just have cleared it, which lets a
      // held-back write go out in the same turn.
      if (writePending && !m_writeWaitsForRead)
      {
         PerformWrite();
      }
      // Reading can produce output too, such as handshake replies, so this flush does not depend
      // on a write having happened.
      if (BIO_ctrl_pending(m_outgoing) != 0)
      {
         SendPendingData();
      }
      GetWork(readPending, writePending);
   }
}

int COpenSSLConnectorBase::DecryptData(const unsigned char* data, int length)
{
   // Any arriving bytes may be the ones a blocked write was waiting for, so it may be tried again.
   m_writeWaitsForRead = false;
   const int taken = BIO_write(m_incoming, data, length);
   unsigned char* buffer = nullptr;
   int size = 0;
   GetReadBuffer(buffer, size);
   int n = 0;
   // One chunk may hold several records or only part of one, so reading goes on until OpenSSL has
   // nothing to give. HandleError then returns quietly for a mere lack of input, the partial
   // record stays in m_incoming, and the loop ends because n is not positive.
   do
   {
      n = SSL_read(m_ssl, buffer, size);
      if (n > 0)
      {
         m_gotData = true;
         DataRead(buffer, n);
      }
      else
      {
         // OpenSSL 3 also reports a fatal alert with 0, not only with -1.
         HandleError(n);
      }
   } while (n > 0);
   return taken;
}

int COpenSSLConnectorBase::EncryptData(const unsigned char* data, int length)
{
   const int n = SSL_write(m_ssl, data, length);
   int taken = 0;
   if (n <= 0)
   {
      const int error = SSL_get_error(m_ssl, n);
      HandleError(n);
      // HandleError has already thrown for the fatal errors; what still gets past it besides a
      // wait for input is a session closed by the server.
      if (error != SSL_ERROR_WANT_READ)
      {
         // Nothing will ever take this data (the session has ended): without
         // this, RunSSL would offer it again forever.
         RecordFailure(error);
         throw "TODO";
      }
   }
   else
   {
      taken = n;
   }
   if (SSL_want(m_ssl) == SSL_READING)
   {
      OutputDebugStringA("SSL_want_read\n");
      m_writeWaitsForRead = true;
   }
   // A result of 0 makes ConsumeChunk put the same chunk back at the front. The retry therefore
   // offers the same address and length, as SSL_write requires by default after an unfinished
   // write.
   return taken;
}

void COpenSSLConnectorBase::StartHandshake()
{
   // An empty write is enough to make OpenSSL start the handshake and leave its first message in
   // m_outgoing. It normally returns a negative value because the server's answer is not there
   // yet, and HandleError lets that pass.
   const int n = SSL_write(m_ssl, "", 0);
   if (n < 0)
   {
      HandleError(n);
   }
   if (SSL_want(m_ssl) == SSL_READING)
   {
      OutputDebugStringA("SSL_want_read\n");
      m_writeWaitsForRead = true;
   }
   if (BIO_ctrl_pending(m_outgoing) != 0)
   {
      SendPendingData();
   }
}

void COpenSSLConnectorBase::SendPendingData()
{
   OutputDebugStringA("Send pending data\n");
   // Output larger than the buffer leaves in pieces: 2500 bytes become SendData calls of 1024,
   // 1024 and 452.
   while (BIO_ctrl_pending(m_outgoing) > 0)
   {
      unsigned char* buffer = nullptr;
      int size = 0;
      GetSendBuffer(buffer, size);
      const int n = BIO_read(m_outgoing, buffer, size);
      if (n > 0)
      {
         SendData(buffer, n);
      }
      else if (!BIO_should_retry(m_outgoing))
      {
         HandleError(n);
      }
   }
}

void COpenSSLConnectorBase::HandleError(int result)
{
   if (result > 0)
   {
      return;
   }
   const int error = SSL_get_error(m_ssl, result);
   // A closed session is not thrown here, so DecryptData can end normally after the server's
   // closing message; EncryptData treats the same condition as a failure.
   if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN)
   {
      return;
   }
   // The queue is emptied, as before the throw, into the words the user sees.
   RecordFailure(error);
   throw "TODO";
}

COpenSSLConnector::COpenSSLConnector(SSL_CTX* context, IConnectorSocket* socket)
    : COpenSSLConnectorBase(context), m_socket(socket)
{
}

COpenSSLConnector::~COpenSSLConnector()
{
   FreeAll(m_toSend);
   FreeAll(m_received);
}

// Copies the data, so the caller's buffer is free afterwards. The length must not exceed the 1024
// bytes of CDataChunk::data.
void COpenSSLConnector::Append(ChunkList& list, const unsigned char* data, int length)
{
   auto* chunk = new CDataChunk;
   chunk->length = length;
   std::memcpy(chunk->data, data, static_cast<std::size_t>(length));
   if (list.tail)
   {
      list.tail->next = chunk;
   }
   else
   {
      list.head = chunk;
   }
   list.tail = chunk;
}

CDataChunk* COpenSSLConnector::TakeFirst(ChunkList& list)
{
   CDataChunk* chunk = list.head;
   if (chunk)
   {
      list.head = chunk->next;
      if (!list.head)
      {
         // Without this reset the next Append would link its chunk behind one that has already
         // left the list.
         list.tail = nullptr;
      }
      chunk->next = nullptr;
   }
   return chunk;
}

void COpenSSLConnector::PushFront(ChunkList& list, CDataChunk* chunk)
{
   chunk->next = list.head;
   list.head = chunk;
   if (!list.tail)
   {
      list.tail = chunk;
   }
}

void COpenSSLConnector::FreeAll(ChunkList& list)
{
   while (CDataChunk* chunk = TakeFirst(list))
   {
      delete chunk;
   }
}

void COpenSSLConnector::Write(const unsigned char* data, int length)
{
   Append(m_toSend, data, length);
   RunSSL();
}

void COpenSSLConnector::DataReceived(const unsigned char* data, int length)
{
   Append(m_received, data, length);
   RunSSL();
}

int COpenSSLConnector::Read(unsigned char* destination, int length)
{
   const int m = length < m_available ? length : m_available;
   if (m > 0)
   {
      std::memcpy(destination, m_workBuffer, static_cast<std::size_t>(m));
      // The rest moves to the front, where the next Read starts: with 10 bytes waiting, a Read of
      // 4 leaves 6 at offset 0.
      std::memmove(m_workBuffer, m_workBuffer + m, static_cast<std::size_t>(m_available - m));
      m_available -= m;
   }
   return m > 0 ? m : 0;
}

void COpenSSLConnector::GetWork(bool& readPending, bool& writePending)
{
   readPending = m_received.head != nullptr;
   writePending = m_toSend.head != nullptr;
}

void COpenSSLConnector::PerformRead()
{
   OutputDebugStringA("PerformRead\n");
   ProcessFirstChunk(m_received, &COpenSSLConnector::DecryptData);
}

void COpenSSLConnector::PerformWrite()
{
   OutputDebugStringA("PerformWrite\n");
   ProcessFirstChunk(m_toSend, &COpenSSLConnector::EncryptData);
}

void COpenSSLConnector::ProcessFirstChunk(ChunkList& list, ChunkStep step)
{
   // A chunk that the step throws on is on no list: the holder frees it.
   std::unique_ptr<CDataChunk> chunk(TakeFirst(list));
   if (chunk)
   {
      const int taken = (this->*step)(chunk->data, chunk->length);
      ConsumeChunk(list, chunk.release(), taken);
   }
}

void COpenSSLConnector::ConsumeChunk(ChunkList& list, CDataChunk* chunk, int taken)
{
   // This test comes first so that a chunk of length 0 is freed and not put back forever.
   if (taken == chunk->length)
   {
      delete chunk;
      OutputDebugStringA("all data used\n");
   }
   else if (taken == 0)
   {
      PushFront(list, chunk);
      OutputDebugStringA("No data used\n");
   }
   else if (taken > 0 && taken < chunk->length)
   {
      // With 300 of 1000 bytes taken, the remaining 700 move to the start and the chunk goes back
      // to the front, which keeps the stream in order.
      std::memmove(chunk->data, chunk->data + taken,
                   static_cast<std::size_t>(chunk->length - taken));
      chunk->length -= taken;
      PushFront(list, chunk);
      OutputDebugStringA("partial data used\n");
   }
   else
   {
      // Not a count OpenSSL gives; the chunk is not kept (it would otherwise
      // leak, being on no list).
      delete chunk;
   }
}

void COpenSSLConnector::SendData(const unsigned char* data, int length)
{
   m_socket->WriteData(data, length);
}

void COpenSSLConnector::DataRead(const unsigned char*, int length)
{
   // The bytes already lie at the front of the work buffer.
   m_available = length;
   // Ends only if the ReadData calls keep taking bytes through Read. With CMessageFraming as the
   // reader, a 2-byte message arriving whole as 6 bytes needs two rounds, 4 for the length field
   // and 2 for the body.
   while (m_available > 0)
   {
      m_socket->ReadData();
   }
}

void COpenSSLConnector::GetReadBuffer(unsigned char*& buffer, int& size)
{
   buffer = m_workBuffer;
   size = sizeof(m_workBuffer);
}

void COpenSSLConnector::GetSendBuffer(unsigned char*& buffer, int& size)
{
   // Both directions share this buffer, so SendPendingData must not run while decrypted bytes
   // still wait in it. RunSSL keeps to that, since DataRead returns only once m_available is 0.
   buffer = m_workBuffer;
   size = sizeof(m_workBuffer);
}
