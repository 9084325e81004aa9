#pragma once

// The client's SSL connection over two memory BIOs, run on one thread (the
// socket thread): received cipher text is decrypted and handed to the
// socket's framing, queued application data is encrypted, and every
// encrypted byte goes back to the socket. No locks: construction happens on
// the dialog's thread before the socket thread starts, every other call on
// the socket thread. Fatal SSL conditions throw the plain text "TODO".

#include <client/MessageFraming.h>

#include <openssl/ossl_typ.h>

#include <string>
#include <utility>

// The socket that carries a connector.
class IConnectorSocket
{
public:
   // Encrypted bytes for the server. Socket thread.
   virtual void WriteData(const unsigned char* data, int length) = 0;
   // Decrypted bytes wait in the connector: take them with Read. Socket thread.
   virtual void ReadData() = 0;

protected:
   ~IConnectorSocket() = default;
};

class COpenSSLConnectorBase
{
public:
   explicit COpenSSLConnectorBase(SSL_CTX* context);
   virtual ~COpenSSLConnectorBase();
   COpenSSLConnectorBase(const COpenSSLConnectorBase&) = delete;
   COpenSSLConnectorBase& operator=(const COpenSSLConnectorBase&) = delete;

   void SetConnectState();
   void SetVerifyMode(int mode);
   void Rehandshake();
   // The TCP connection is up: produce and send the client's first handshake
   // message. Socket thread.
   void StartHandshake();

   // Socket thread, after a throw: why the session failed, for the user
   // ("TLS handshake failed: " and OpenSSL's reasons, the alert the server
   // sent or the verify error), or "" when nothing has failed.
   const std::string& GetFailure() const { return m_failure; }
   // Socket thread: the handshake has finished.
   bool IsHandshakeFinished() const;

protected:
   virtual void GetWork(bool& readPending, bool& writePending) = 0;
   virtual void PerformRead() = 0;
   virtual void PerformWrite() = 0;
   virtual void SendData(const unsigned char* data, int length) = 0;
   virtual void DataRead(const unsigned char* data, int length) = 0;
   virtual void GetReadBuffer(unsigned char*& buffer, int& size) = 0;
   virtual void GetSendBuffer(unsigned char*& buffer, int& size) = 0;
   // OpenSSL's verify callback, on the socket thread during the handshake.
   virtual int VerifyPeer(int preverifyOk, X509_STORE_CTX* store);
   // From VerifyPeer: says in words why the certificate was rejected, in
   // place of OpenSSL's text for the verify error.
   void SetVerifyFailure(std::string text) { m_verifyFailure = std::move(text); }

   // Pumps until no work is left.
   void RunSSL();
   int DecryptData(const unsigned char* data, int length);
   int EncryptData(const unsigned char* data, int length);
   void SendPendingData();
   void HandleError(int result);

private:
   static int VerifyCallback(int preverifyOk, X509_STORE_CTX* store);
   // Takes this thread's OpenSSL error queue (emptying it) into m_failure,
   // unless a failure is recorded already. `sslError` is SSL_get_error's.
   void RecordFailure(int sslError);

   bool m_writeWaitsForRead = false;
   // Application data has been decrypted: the server accepted the handshake.
   bool m_gotData = false;
   std::string m_failure;
   std::string m_verifyFailure;
   SSL* m_ssl = nullptr;
   BIO* m_incoming = nullptr;
   BIO* m_outgoing = nullptr;
   int m_verifyMode = 0;
};

// One queued block of data.
struct CDataChunk
{
   int length = 0;
   unsigned char data[1024];
   CDataChunk* next = nullptr;
};

class COpenSSLConnector : public COpenSSLConnectorBase, public IPlainTextSource
{
public:
   COpenSSLConnector(SSL_CTX* context, IConnectorSocket* socket);
   ~COpenSSLConnector() override;

   // Socket thread. One framed message of at most 1024 bytes to encrypt.
   void Write(const unsigned char* data, int length);
   // Socket thread. At most 1024 bytes received from the server.
   void DataReceived(const unsigned char* data, int length);
   // Socket thread, from IConnectorSocket::ReadData: takes up to `length`
   // decrypted bytes; returns how many.
   int Read(unsigned char* destination, int length) override;

protected:
   void GetWork(bool& readPending, bool& writePending) override;
   void PerformRead() override;
   void PerformWrite() override;
   void SendData(const unsigned char* data, int length) override;
   void DataRead(const unsigned char* data, int length) override;
   void GetReadBuffer(unsigned char*& buffer, int& size) override;
   void GetSendBuffer(unsigned char*& buffer, int& size) override;

private:
   struct ChunkList
   {
      CDataChunk* head = nullptr;
      CDataChunk* tail = nullptr;
   };

   static void Append(ChunkList& list, const unsigned char* data, int length);
   static CDataChunk* TakeFirst(ChunkList& list);
   static void PushFront(ChunkList& list, CDataChunk* chunk);
   static void FreeAll(ChunkList& list);
   // DecryptData or EncryptData.
   using ChunkStep = int (COpenSSLConnector::*)(const unsigned char*, int);
   // Hands the list's first chunk (if any) to `step` and keeps what it left.
   void ProcessFirstChunk(ChunkList& list, ChunkStep step);
   void ConsumeChunk(ChunkList& list, CDataChunk* chunk, int taken);

   unsigned char m_workBuffer[1024];
   int m_available = 0;
   ChunkList m_toSend;
   ChunkList m_received;
   IConnectorSocket* m_socket;
};
