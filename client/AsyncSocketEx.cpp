/*
 * Carries framed text messages over an asynchronous socket through a TLS connector. SendText puts
 * a length before outgoing text and hands it to the connector, whose encrypted bytes come back
 * through WriteData into a fixed send buffer with a queue behind it. Incoming bytes pass from
 * OnReceive to the connector, and the messages framed from its output are posted to the main
 * window. Failures record their reason first and then post to the socket thread so that it ends.
 * The connector must exist before traffic starts, and m_connected decides whether flushing and
 * closing still do anything.
 */
#include <client/AsyncSocketEx.h>

#include <client/Afx/DebugOutput.h>
#include <client/Afx/MessageBox.h>
#include <client/Afx/Window.h>
#include <client/ClientConnector.h>
#include <client/DumpData.h>
#include <client/SocketMessages.h>
#include <client/SocketThread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// The dialog registers the same names and so gets the same numbers, whichever file is initialised
// first.
const UINT s_connectedMessage = RegisterWindowMessageA(kConnectedMessageName);
const UINT s_dataMessage = RegisterWindowMessageA(kDataMessageName);
const UINT s_disconnectMessage = RegisterWindowMessageA(kDisconnectMessageName);

// Most significant byte first: 300 (0x12C) becomes 0, 0, 1, 44.
void ToBigEndian(std::uint32_t value, unsigned char* bytes)
{
   bytes[0] = static_cast<unsigned char>(value >> 24);
   bytes[1] = static_cast<unsigned char>(value >> 16);
   bytes[2] = static_cast<unsigned char>(value >> 8);
   bytes[3] = static_cast<unsigned char>(value);
}

} // namespace

CAsyncSocketEx::~CAsyncSocketEx()
{
   delete m_pConnector;
}

// Call once per socket: the destructor deletes only the connector held last.
void CAsyncSocketEx::CreateConnector(SSL_CTX* context, const CString& host, bool verifyPeer)
{
   m_pConnector = new CClientConnector(context, this, host, verifyPeer);
   m_pConnector->SetConnectState();
}

bool CAsyncSocketEx::PostToMainWindow(unsigned int message, long long lParam)
{
   CWinThread* thread = AfxGetThread();
   return PostMessageA(thread ? thread->GetMainWnd() : nullptr, message, 0,
                       static_cast<LPARAM>(lParam)) != FALSE;
}

void CAsyncSocketEx::PostDisconnect()
{
   if (m_pThread)
   {
      m_pThread->PostThreadMessage(s_disconnectMessage, 0, 0);
   }
}

void CAsyncSocketEx::SetEndReason(const CString& reason)
{
   if (m_endReason.empty())
   {
      m_endReason = reason;
   }
}

void CAsyncSocketEx::EndAfterConnectorFailure()
{
   SetEndReason(m_pConnector && !m_pConnector->GetFailure().empty() ? m_pConnector->GetFailure()
                                                                    : "TLS failed");
   // With the flag cleared, Disconnect does nothing and OnSend no longer flushes.
   m_connected = false;
   if (m_pThread)
   {
      m_pThread->PostThreadMessage(WM_QUIT, 0, 0);
   }
}

// The format must take exactly one int. The reason is stored before the disconnect, because the
// first one wins over whatever the disconnect causes.
void CAsyncSocketEx::FailAndDisconnect(const char* format, int error)
{
   char text[256];
   std::snprintf(text, sizeof(text), format, error);
   SetEndReason(error != 0 ? CString(text) + " (" + DescribeSocketError(error) + ")" : text);
   AfxMessageBox(text, MB_OK);
   Disconnect();
   PostDisconnect();
}

void CAsyncSocketEx::SendText(const CString& text)
{
   const int n = static_cast<int>(text.size());
   // The buffer holds 1024 bytes, so a text of 1020 still fits behind its 4-byte length and one of
   // 1021 is refused.
   if (n + 4 > kBufferSize)
   {
      AfxMessageBox("Attempt to send data that's larger than the buffer size", MB_OK);
      return;
   }
   unsigned char message[kBufferSize];
   ToBigEndian(static_cast<std::uint32_t>(n), message);
   std::memcpy(message + 4, text.data(), static_cast<std::size_t>(n));
   try
   {
      m_pConnector->Write(message, n + 4);
   }
   catch (...)
   {
      // Ends the thread as a failure while receiving does.
      EndAfterConnectorFailure();
   }
}

void CAsyncSocketEx::Disconnect()
{
   if (m_connected)
   {
      // Cleared before the close, so a repeated call finds nothing to do.
      m_connected = false;
      ShutDown(sends);
      Close();
   }
}

void CAsyncSocketEx::WriteData(const unsigned char* data, int length)
{
   OutputDebugStringA("WriteData:\n");
   OutputDebugStringA(DumpData(data, length, 40).c_str());
   AsyncSendBuff(data, length);
}

void CAsyncSocketEx::AsyncSendBuff(const unsigned char* data, int length)
{
   // A free buffer is not enough: while older bytes wait, new ones must queue behind them or they
   // would overtake them.
   if (m_held != 0 || length > kBufferSize || !m_waiting.empty())
   {
      // Dropping encrypted bytes would corrupt the TLS stream: they wait, in
      // order, until the send buffer is free.
      m_waiting.emplace_back(data, data + length);
      return;
   }
   std::memcpy(m_sendBuffer, data, static_cast<std::size_t>(length));
   m_held = length;
   m_sent = 0;
   FlushSendBuffer();
}

// Call only when the send buffer has been sent completely, as it is overwritten. One call takes at
// most a buffer's worth: a waiting block of 2500 bytes leaves as 1024, 1024 and 452.
bool CAsyncSocketEx::RefillSendBuffer()
{
   if (m_waiting.empty())
   {
      return false;
   }
   std::vector<unsigned char>& next = m_waiting.front();
   const int n = std::min(static_cast<int>(next.size()), kBufferSize);
   std::memcpy(m_sendBuffer, next.data(), static_cast<std::size_t>(n));
   next.erase(next.begin(), next.begin() + n);
   if (next.empty())
   {
      m_waiting.pop_front();
   }
   m_held = n;
   m_sent = 0;
   return true;
}

void CAsyncSocketEx::FlushSendBuffer()
{
   for (;;)
   {
      // Send may take only a part. If it takes 600 of 1000 bytes and then would block, m_sent
      // stays at 600 and the next OnSend resumes with the other 400.
      while (m_sent < m_held)
      {
         const int n = Send(m_sendBuffer + m_sent, m_held - m_sent, 0);
         if (n == SOCKET_ERROR)
         {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK)
            {
               return;
            }
            FailAndDisconnect("Socket failed to send: %d", error);
            return;
         }
         m_sent += n;
      }
      m_held = 0;
      m_sent = 0;
      if (!RefillSendBuffer())
      {
         return;
      }
   }
}

void CAsyncSocketEx::ReadData()
{
   m_framing.ReadData(*m_pConnector);
}

void CAsyncSocketEx::MessageReceived(char* text)
{
   // The text is a new[] array; a successful post passes it to the window, which must delete it.
   if (!PostToMainWindow(s_dataMessage, reinterpret_cast<std::intptr_t>(text)))
   {
      // Nobody took the text over.
      delete[] text;
   }
}

void CAsyncSocketEx::MessageRefused(std::uint32_t announced)
{
   char text[256];
   std::snprintf(text, sizeof(text),
                 "The server announced a message of %u bytes; at most %d are allowed", announced,
                 kMaximumPayload);
   SetEndReason(text);
   AfxMessageBox(text, MB_OK);
   Disconnect();
   PostDisconnect();
}

void CAsyncSocketEx::ReadFailed()
{
   FailAndDisconnect("Socket failed to read data: %d", WSAGetLastError());
}

void CAsyncSocketEx::OnConnect(int error)
{
   if (error == 0)
   {
      // Set before the handshake starts, because handshake bytes that cannot leave at once wait
      // for OnSend, which flushes only while this is set.
      m_connected = true;
      // Tells the dialog that the TCP connection stands; the TLS handshake has yet to run.
      PostToMainWindow(s_connectedMessage, 0);
      if (m_pConnector)
      {
         try
         {
            m_pConnector->StartHandshake();
         }
         catch (...)
         {
            EndAfterConnectorFailure();
         }
      }
   }
   else
   {
      SetEndReason(DescribeSocketError(error));
      m_connected = false;
      PostDisconnect();
   }
   CAsyncSocket::OnConnect(error);
}

void CAsyncSocketEx::OnSend(int error)
{
   if (m_connected)
   {
      FlushSendBuffer();
   }
   CAsyncSocket::OnSend(error);
}

void CAsyncSocketEx::OnClose(int error)
{
   CString reason = "the server closed the connection";
   if (m_pConnector && !m_pConnector->IsHandshakeFinished())
   {
      reason += " during the TLS handshake";
   }
   if (error != 0)
   {
      reason += " (" + DescribeSocketError(error) + ")";
   }
   // An earlier failure keeps its own reason, since the close is then only its consequence.
   SetEndReason(reason);
   Disconnect();
   PostDisconnect();
   CAsyncSocket::OnClose(error);
}

void CAsyncSocketEx::OnReceive(int error)
{
   OutputDebugStringA("CAsyncSocketEx::OnReceive\n");
   try
   {
      unsigned char buffer[kBufferSize];
      int n = 0;
      // Reads until Receive returns zero or a negative value, so one notification can deliver
      // several buffers.
      while ((n = Receive(buffer, kBufferSize, 0)) > 0)
      {
         OutputDebugStringA(DumpData(buffer, n, 40).c_str());
         m_pConnector->DataReceived(buffer, n);
      }
   }
   catch (...)
   {
      EndAfterConnectorFailure();
   }
   CAsyncSocket::OnReceive(error);
}
