#pragma once

// The socket thread's connection: an asynchronous socket whose traffic runs
// through the client's SSL connector, with a one-message send buffer and the
// framing of messages (4-byte big-endian length, then the payload). Used
// only on its socket thread, except CreateConnector.

#include <client/Afx/AsyncSocket.h>
#include <client/OpenSSLConnector.h>

#include <deque>
#include <vector>

class CClientConnector;
class CSocketThread;

class CAsyncSocketEx : public CAsyncSocket, public IConnectorSocket
{
public:
   // Message buffer size: the length field and at most 1020 payload bytes.
   static constexpr int kBufferSize = 1024;
   static constexpr int kMaximumPayload = kBufferSize - 4;

   CAsyncSocketEx() = default;
   ~CAsyncSocketEx() override;

   // Dialog's thread, before the socket thread is resumed. The socket owns
   // the connector.
   void CreateConnector(SSL_CTX* context, const CString& host, bool verifyPeer);

   // Socket thread: frames `text` as one message and sends it.
   void SendText(const CString& text);
   // Socket thread: shuts down the sending direction and closes the handle.
   void Disconnect();

   // IConnectorSocket, socket thread (called by the connector).
   void WriteData(const unsigned char* data, int length) override;
   void ReadData() override;

   void AsyncSendBuff(const unsigned char* data, int length);
   void FlushSendBuffer();

   CSocketThread* m_pThread = nullptr;

protected:
   // Hooks of CAsyncSocket, on the socket thread.
   void OnConnect(int error) override;
   void OnSend(int error) override;
   void OnReceive(int error) override;
   void OnClose(int error) override;

private:
   void PostDisconnect();
   bool PostToMainWindow(unsigned int message, long long lParam);
   // The connector failed: the thread ends without a further close here.
   void EndAfterConnectorFailure();
   void FailAndDisconnect(const char* format, int error);
   bool RefillSendBuffer();

   unsigned char m_sendBuffer[kBufferSize];
   int m_held = 0;
   int m_sent = 0;
   // Encrypted bytes that arrived while the send buffer was busy, in order.
   std::deque<std::vector<unsigned char>> m_waiting;
   unsigned char m_lengthField[4] = {};
   unsigned char* m_destination = m_lengthField;
   int m_needed = 4;
   int m_received = 0;
   bool m_connected = false;
   bool m_readingPrefix = true;
   // After a refused length the rest of the decrypted stream is dropped.
   bool m_discarding = false;
   CClientConnector* m_pConnector = nullptr;
};
