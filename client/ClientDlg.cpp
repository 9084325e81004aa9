/*
 * Runs the client's dialog, which holds at most one connection at a time, each on a socket thread
 * of its own. Connect creates that thread suspended, fills in its settings and resumes it; from
 * then on the two sides talk only by posted messages, through m_threadHandle one way and
 * WindowProc the other. The end message returns the dialog to idle, with the reason read from an
 * outcome object both sides share. The two SSL contexts live as long as the dialog and serve one
 * connection after another.
 */
#include <client/ClientDlg.h>

#include <client/SSLContexts.h>
#include <client/SocketMessages.h>
#include <client/SocketThread.h>

#include <QPainter>
#include <QPixmap>

#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>

namespace
{

const UINT s_connectedMessage = RegisterWindowMessageA(kConnectedMessageName);
const UINT s_dataMessage = RegisterWindowMessageA(kDataMessageName);
const UINT s_disconnectMessage = RegisterWindowMessageA(kDisconnectMessageName);
const UINT s_threadEndedMessage = RegisterWindowMessageA(kThreadEndedMessageName);

// Icon 128, the application icon: a tide line over a well.
QIcon ApplicationIcon()
{
   QPixmap pixmap(32, 32);
   pixmap.fill(Qt::transparent);
   QPainter painter(&pixmap);
   painter.setRenderHint(QPainter::Antialiasing);
   painter.setBrush(QColor(0x1f, 0x5f, 0x8b));
   painter.setPen(Qt::NoPen);
   painter.drawEllipse(2, 2, 28, 28);
   painter.setPen(QPen(Qt::white, 3));
   // Qt counts angles in sixteenths of a degree from three o'clock, positive being anticlockwise.
   // This span of -180 degrees draws the lower half, a trough, and the next arc the upper half, a
   // crest that meets it at x = 16.
   painter.drawArc(7, 10, 9, 8, 0, -180 * 16);
   painter.drawArc(16, 10, 9, 8, 0, 180 * 16);
   painter.drawLine(16, 19, 16, 27);
   return QIcon(pixmap);
}

// "host:port", an IPv6 literal in square brackets.
CString PeerText(const CString& host, const CString& port)
{
   // Brackets keep the port apart from the address: "::1" and "5001" give "[::1]:5001", while
   // "localhost" stays as it is. A host already in brackets gets no second pair.
   const bool bare = host.find(':') != CString::npos && host.front() != '[';
   return (bare ? "[" + host + "]" : host) + ":" + port;
}

// The received box marks where a connection starts and why it ended with
// lines of their own between dashes.
CString MarkerLine(CString text)
{
   if (!text.empty())
   {
      // The cast matters: toupper is undefined for negative char values, which bytes outside ASCII
      // can have.
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
   }
   return "--- " + text + " ---";
}

} // namespace

const DLGTEMPLATE& CClientDlg::Template()
{
   // Built on the first call and then reused. Send and Disconnect start disabled because there is
   // no connection until OnSocketConnected enables them.
   static const DLGTEMPLATE dialog{
       161,
       292,
       "MS Sans Serif",
       8,
       {
           {IDC_SERVER, ControlKind::Edit, "", 34, 7, 67, 15, kStyleNone},
           {IDC_PORT, ControlKind::Edit, "", 123, 7, 31, 14, kStyleDigitsOnly},
           {IDC_CONNECT, ControlKind::PushButton, "Connect", 8, 218, 50, 14, kStyleNone},
           {IDC_SEND_TEXT, ControlKind::Edit, "", 34, 27, 121, 15, kStyleNone},
           // The default button: Enter sends.
           {IDC_SEND, ControlKind::PushButton, "Send", 55, 199, 50, 14,
            kStyleDisabled | kStyleDefaultButton},
           {IDC_DISCONNECT, ControlKind::PushButton, "Disconnect", 102, 218, 50, 14,
            kStyleDisabled},
           {IDC_CLOSE, ControlKind::PushButton, "Close", 55, 237, 50, 14, kStyleNone},
           {IDC_RECEIVED, ControlKind::MultiLineEdit, "", 5, 64, 150, 128, kStyleReadOnly},
           {-1, ControlKind::Label, "Server", 6, 10, 22, 8, kStyleNone},
           {-1, ControlKind::Label, "Received", 6, 50, 32, 8, kStyleNone},
           {-1, ControlKind::Label, "Send", 9, 30, 18, 8, kStyleNone},
           {-1, ControlKind::Label, "Port", 106, 9, 14, 8, kStyleNone},
           {IDC_USE_CLIENT_CERTIFICATE, ControlKind::CheckBox, "Use Client Certificate", 13, 259,
            108, 9, kStyleNone},
           {IDC_VERIFY_PEER, ControlKind::CheckBox, "Verify Peer", 13, 273, 108, 9, kStyleNone},
       }};
   return dialog;
}

CClientDlg::CClientDlg(QWidget* parent)
    : CDialog(Template(), parent), m_server("localhost"), m_port("5001")
{
   m_plainContext = CreateSSLContext();
   m_clientCertContext = CreateClientCertContext();
}

// A connection only borrows one of these contexts, so CloseProcedure waits for the thread to end
// before the dialog goes.
CClientDlg::~CClientDlg()
{
   SSL_CTX_free(m_plainContext);
   SSL_CTX_free(m_clientCertContext);
}

void CClientDlg::DoDataExchange(CDataExchange* dx)
{
   DDX_Control(dx, IDC_RECEIVED, m_received);
   DDX_Text(dx, IDC_SEND_TEXT, m_sendText);
   DDX_Check(dx, IDC_USE_CLIENT_CERTIFICATE, m_useClientCertificate);
   DDX_Check(dx, IDC_VERIFY_PEER, m_verifyPeer);
   DDX_Text(dx, IDC_SERVER, m_server);
   DDX_Text(dx, IDC_PORT, m_port);
}

BOOL CClientDlg::OnInitDialog()
{
   CDialog::OnInitDialog();
   m_icon = ApplicationIcon();
   setWindowIcon(m_icon);
   SetWindowText("Tidewell - Not Connected");
   return TRUE;
}

void CClientDlg::OnCommand(int id)
{
   switch (id)
   {
   case IDC_SEND:
      OnSend();
      break;
   case IDC_CONNECT:
      OnConnect();
      break;
   case IDC_DISCONNECT:
      OnDisconnect();
      break;
   case IDC_CLOSE:
      CloseProcedure();
      break;
   default:
      CDialog::OnCommand(id);
      break;
   }
}

// Closing the window takes the same path as the Close button, so it also waits for a running
// thread.
void CClientDlg::OnClose()
{
   CloseProcedure();
}

LRESULT CClientDlg::WindowProc(UINT message, WPARAM, LPARAM lParam)
{
   // Registered numbers are known only at run time, so they cannot be case labels in a switch.
   if (message == s_connectedMessage)
   {
      return OnSocketConnected();
   }
   if (message == s_dataMessage)
   {
      return OnSocketData(lParam);
   }
   if (message == s_threadEndedMessage)
   {
      return OnThreadEnded();
   }
   return 0;
}

void CClientDlg::OnConnect()
{
   const CString server = GetDlgItemText(IDC_SERVER);
   const CString port = GetDlgItemText(IDC_PORT);
   // Suspended, so the thread cannot read its fields while they are still being filled in below.
   m_thread = static_cast<CSocketThread*>(AfxBeginThread(
       RUNTIME_CLASS(CSocketThread), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr));
   // Taken before the thread runs: the thread object may delete itself at any time after that, but
   // the handle stays valid.
   m_threadHandle = m_thread->GetThreadHandle();
   // Stays disabled until OnThreadEnded, which keeps a second thread from replacing this one.
   EnableControl(IDC_CONNECT, FALSE);
   m_thread->server = server;
   // An empty port box gives 0.
   m_thread->port = std::atoi(port.c_str());
   // Brings both check boxes into their members, which the choice of context and the connector
   // need next.
   UpdateData(TRUE);
   SSL_CTX* context = m_useClientCertificate ? m_clientCertContext : m_plainContext;
   m_thread->socket.CreateConnector(context, server, m_verifyPeer != FALSE);
   // Shared with the thread, so the reason can still be read when the thread object is gone.
   m_outcome = std::make_shared<CConnectionOutcome>();
   m_thread->outcome = m_outcome;
   m_peer = PeerText(server, std::to_string(m_thread->port));
   m_connectedSeen = false;
   CString options;
   if (m_useClientCertificate)
   {
      options = "client certificate";
   }
   if (m_verifyPeer)
   {
      options += options.empty() ? "verify peer" : ", verify peer";
   }
   // With both boxes ticked this reads "--- Connecting to localhost:5001 (client certificate,
   // verify peer) ---".
   AppendReceivedLine(
       MarkerLine("connecting to " + m_peer + (options.empty() ? "" : " (" + options + ")")));
   // From here on the thread object belongs to the thread.
   m_thread->ResumeThread();
}

void CClientDlg::OnSend()
{
   UpdateData(TRUE);
   if (m_threadHandle && !m_sendText.empty())
   {
      // Towards the thread this message carries a CString, while from the thread it carries a char
      // array. Ownership passes only if the post succeeds.
      auto* text = new CString(m_sendText);
      if (!m_threadHandle->PostThreadMessage(s_dataMessage, 0, reinterpret_cast<LPARAM>(text)))
      {
         // The thread has just ended; its end message is on its way.
         delete text;
      }
   }
}

// Only asks the thread to end; the buttons and title change later, in OnThreadEnded.
void CClientDlg::OnDisconnect()
{
   if (m_threadHandle)
   {
      m_threadHandle->PostThreadMessage(s_disconnectMessage, 0, 0);
   }
}

void CClientDlg::CloseProcedure()
{
   if (m_threadHandle)
   {
      m_threadHandle->PostThreadMessage(s_disconnectMessage, 0, 0);
      // Blocks the dialog's thread, so nothing the socket thread posts is handled meanwhile.
      // Without the wait, the thread could still be using the window and the SSL context while
      // they are destroyed.
      m_threadHandle->Wait();
   }
   OnOK();
}

LRESULT CClientDlg::OnSocketConnected()
{
   // Set once TCP is connected, so a TLS handshake that fails later is reported by its reason
   // alone, without "cannot connect".
   m_connectedSeen = true;
   SetWindowText("Tidewell - Connected");
   EnableControl(IDC_DISCONNECT, TRUE);
   EnableControl(IDC_SEND, TRUE);
   return 0;
}

LRESULT CClientDlg::OnSocketData(LPARAM lParam)
{
   char* received = reinterpret_cast<char*>(lParam);
   // The text must be zero-terminated. It is copied into a CString here, so the array can be
   // deleted straight after.
   AppendReceivedLine(received);
   delete[] received;
   return 0;
}

void CClientDlg::AppendReceivedLine(const CString& line)
{
   CString text = m_received.GetWindowText();
   if (!text.empty())
   {
      // The break goes before a new line, not after it, so the box never ends in an empty line of
      // its own making: "a" then "b" gives "a\r\nb".
      text += "\r\n";
   }
   text += line;
   m_received.SetWindowText(text);
   // Scrolling by the full line count reaches the end from wherever the view stands.
   m_received.LineScroll(m_received.GetLineCount());
}

LRESULT CClientDlg::OnThreadEnded()
{
   // The states stay as they are; the box says why the dialog is idle again.
   const CString reason = m_outcome ? m_outcome->GetReason() : CString("the connection ended");
   // If the connection never stood, the peer is named: "--- Cannot connect to localhost:5001: ...
   // ---" with the reason in place of the dots.
   AppendReceivedLine(
       MarkerLine(m_connectedSeen ? reason : "cannot connect to " + m_peer + ": " + reason));
   m_outcome.reset();
   SetWindowText("Tidewell - Not Connected");
   EnableControl(IDC_DISCONNECT, FALSE);
   EnableControl(IDC_SEND, FALSE);
   EnableControl(IDC_CONNECT, TRUE);
   m_thread = nullptr;
   // An empty handle is how OnSend, OnDisconnect and CloseProcedure know that there is no
   // connection.
   m_threadHandle.reset();
   return 0;
}
