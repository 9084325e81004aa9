/*
 * Runs one client connection on its own thread, turning posted text and disconnect requests into
 * socket calls. A failed connect and a requested disconnect both end through PostQuitMessage, so
 * ExitInstance reports either one to the main window.
 */
#include <client/SocketThread.h>

#include <client/Afx/Window.h>
#include <client/SocketMessages.h>

namespace
{
const UINT s_dataMessage = RegisterWindowMessageA(kDataMessageName);
const UINT s_disconnectMessage = RegisterWindowMessageA(kDisconnectMessageName);
const UINT s_threadEndedMessage = RegisterWindowMessageA(kThreadEndedMessageName);
} // namespace

IMPLEMENT_DYNCREATE(CSocketThread)

BOOL CSocketThread::InitInstance()
{
   socket.Create(0, 1, 63, nullptr);
   // WSAEWOULDBLOCK only means that the non-blocking connect is still in progress.
   if (!socket.Connect(server.c_str(), static_cast<UINT>(port)) && GetLastError() != WSAEWOULDBLOCK)
   {
      socket.SetEndReason(DescribeSocketError(GetLastError()));
      PostQuitMessage(0);
   }
   socket.m_pThread = this;
   return TRUE;
}

int CSocketThread::ExitInstance()
{
   if (outcome)
   {
      outcome->SetReason(socket.GetEndReason().empty() ? CString("the connection ended")
                                                       : socket.GetEndReason(),
                         m_endedOnRequest);
   }
   PostMessageA(GetMainWnd(), s_threadEndedMessage, 0, 0);
   return CWinThread::ExitInstance();
}

BOOL CSocketThread::PreTranslateMessage(MSG* message)
{
   if (message->message == s_dataMessage)
   {
      auto* text = reinterpret_cast<CString*>(message->lParam);
      socket.SendText(*text);
      delete text;
      return TRUE;
   }
   if (message->message == s_disconnectMessage)
   {
      // Must be read before the next line stores a reason: one already present means that
      // something else ended the connection first.
      m_endedOnRequest = socket.GetEndReason().empty();
      socket.SetEndReason("disconnected");
      socket.Disconnect();
      PostQuitMessage(0);
      return TRUE;
   }
   return FALSE;
}

// Frees the text of a data message that PreTranslateMessage did not get to handle and delete.
void CSocketThread::DiscardMessage(const MSG& message)
{
   if (message.message == s_dataMessage)
   {
      delete reinterpret_cast<CString*>(message.lParam);
   }
}
