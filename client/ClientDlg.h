#pragma once

// The client's dialog: server and port, the two options, Connect, Send,
// Disconnect and Close, and the box of received lines. Runs on the GUI
// thread; talks to its socket thread only through posted messages.

#include <client/Afx/Dialog.h>
#include <client/Afx/WinThread.h>

#include <QIcon>

#include <memory>

struct ssl_ctx_st;
using SSL_CTX = ssl_ctx_st;
class CConnectionOutcome;
class CSocketThread;

// Control ids of dialog template 102.
enum : int
{
   IDC_SEND_TEXT = 1000,
   IDC_SERVER = 1001,
   IDC_SEND = 1003,
   IDC_RECEIVED = 1004,
   IDC_CONNECT = 1005,
   IDC_DISCONNECT = 1006,
   IDC_CLOSE = 1007,
   IDC_PORT = 1008,
   IDC_USE_CLIENT_CERTIFICATE = 1009,
   IDC_VERIFY_PEER = 1010
};

class CClientDlg : public CDialog
{
public:
   // GUI thread: creates both SSL contexts (from the PEM files of the
   // current directory).
   explicit CClientDlg(QWidget* parent = nullptr);
   // GUI thread, after the socket thread has ended: frees the contexts.
   ~CClientDlg() override;

   // The dialog template 102.
   static const DLGTEMPLATE& Template();

   // Bound fields (dialog data exchange).
   CEdit m_received;
   CString m_sendText;
   BOOL m_useClientCertificate = FALSE;
   BOOL m_verifyPeer = FALSE;
   CString m_server;
   CString m_port;

protected:
   BOOL OnInitDialog() override;
   void DoDataExchange(CDataExchange* dx) override;
   void OnCommand(int id) override;
   void OnClose() override;
   // The socket thread's messages, on the GUI thread.
   LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
   void OnConnect();
   void OnSend();
   void OnDisconnect();
   void CloseProcedure();
   LRESULT OnSocketConnected();
   LRESULT OnSocketData(LPARAM lParam);
   LRESULT OnThreadEnded();
   // Adds one line to the received box and scrolls it into view.
   void AppendReceivedLine(const CString& line);

   CSocketThread* m_thread = nullptr;
   // Why the current connection ended, left there by its socket thread.
   std::shared_ptr<CConnectionOutcome> m_outcome;
   // "host:port" of the current connection, and whether it got connected.
   CString m_peer;
   bool m_connectedSeen = false;
   // Outlives the thread object, which deletes itself when the thread ends.
   std::shared_ptr<CThreadHandle> m_threadHandle;
   QIcon m_icon;
   SSL_CTX* m_plainContext = nullptr;
   SSL_CTX* m_clientCertContext = nullptr;
};
