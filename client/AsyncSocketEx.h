#pragma once

// The socket thread's connection: an asynchronous socket whose traffic runs
// through the client's SSL connector, with a one-message send buffer and the
// framing of messages (4-byte big-endian length, then the payload). Used
// only on its socket thread, except CreateConnector.

#include <client/Afx/AsyncSocket.h>
#include <client/MessageFraming.h>
#include <client/OpenSSLConnector.h>

#include <deque>
#include <vector>

class CClientConnector;
class CSocketThread;

class CAsyncSocketEx : public CAsyncSocket, public IConnectorSocket, private IReceivedMessageSink
{
public:
   // Message buffer size: the length field and at most 1020 payload bytes.
   static constexpr int kBufferSize = CMessageFraming::kBufferSize;
   static constexpr int kMaximumPayload = CMessageFraming::kMaximumPayload;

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

   // Socket thread: why the connection ended, in words for the user ("" while
   // nothing has ended it). The first reason given is kept: a later one is
   // only a consequence ("disconnected" after a failed connect).
   const CString& GetEndReason() const { return m_endReason; }
   void SetEndReason(const CString& reason);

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

   // IReceivedMessageSink, socket thread, from m_framing: posts the text
   // to the main window; a refused length tells the user and disconnects;
   // so does a failed read.
   void MessageReceived(char* text) override;
   void MessageRefused(std::uint32_t announced) override;
   void ReadFailed() override;

   unsigned char m_sendBuffer[kBufferSize];
   int m_held = 0;
   int m_sent = 0;
   // Encrypted bytes that arrived while the send buffer was busy, in order.
   std::deque<std::vector<unsigned char>> m_waiting;
   CMessageFraming m_framing{*this};
   bool m_connected = false;
   CClientConnector* m_pConnector = nullptr;
   CString m_endReason;
};
