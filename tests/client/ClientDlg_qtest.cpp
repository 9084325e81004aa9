// The real dialog, driven with QTest clicks and keystrokes (offscreen),
// against the TLS echo peer.

#include <client/ClientDlg.h>

#include <client/Afx/WinApp.h>
#include <client/UsesOpenSSL.h>

#include <tests/client/support/TestSupport.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Each test gets its own dialog, registered as the application's main window, which is where the
// socket thread reports. Input goes in as simulated clicks and keys, and since the connection
// lives on another thread, results are polled for with the Wait helpers before they are checked.
class DialogTest : public ::testing::Test
{
protected:
   static void SetUpTestSuite() { TidewellTest::CertificateDirectory(); }
   static void TearDownTestSuite() { TidewellTest::RemoveCertificateDirectory(); }

   // The dialog becomes the main window before Create, and the title signal is connected before a
   // test can press Connect, so no "Connected" title goes unrecorded. If the final assertion
   // fails, googletest skips the test body but still runs TearDown.
   void SetUp() override
   {
      m_dialog = std::make_unique<CClientDlg>();
      AfxGetApp()->m_pMainWnd = m_dialog.get();
      m_dialog->Create();
      // A connection that the client drops at once (a refused certificate) is "Connected"
      // only for a moment, often too short for a poll to see: every change is recorded.
      QObject::connect(m_dialog.get(), &QWidget::windowTitleChanged,
                       [this](const QString& title)
                       { m_connectedShown |= title == QStringLiteral("Tidewell - Connected"); });
      m_dialog->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
   }

   // Ending the connection comes first: the Close click returns after the socket thread has ended,
   // so nothing reports to a dialog that is being destroyed. Tests that closed the dialog
   // themselves leave it hidden and skip the click. The main-window pointer is cleared before the
   // dialog goes, so it never dangles.
   void TearDown() override
   {
      if (m_dialog->isVisible())
      {
         QTest::mouseClick(Button(IDC_CLOSE), Qt::LeftButton);
      }
      AfxGetApp()->m_pMainWnd = nullptr;
      m_dialog.reset();
      AfxReapThreads(true);
   }

   QPushButton* Button(int id) { return qobject_cast<QPushButton*>(m_dialog->GetDlgItem(id)); }
   QLineEdit* Edit(int id) { return qobject_cast<QLineEdit*>(m_dialog->GetDlgItem(id)); }
   QCheckBox* Check(int id) { return qobject_cast<QCheckBox*>(m_dialog->GetDlgItem(id)); }
   QPlainTextEdit* Received()
   {
      return qobject_cast<QPlainTextEdit*>(m_dialog->GetDlgItem(IDC_RECEIVED));
   }

   // Real key events, so the field's own input filtering applies, which setText would bypass. The
   // old content is deleted first; an empty text therefore just clears the field.
   void Type(int id, const QString& text)
   {
      QLineEdit* edit = Edit(id);
      edit->selectAll();
      QTest::keyClick(edit, Qt::Key_Delete);
      QTest::keyClicks(edit, text);
   }

   void Tick(int id)
   {
      // On the box itself, not the centre of the stretched control.
      QTest::mouseClick(Check(id), Qt::LeftButton, {}, QPoint(6, Check(id)->height() / 2));
   }

   void ConnectTo(const QString& host, int port)
   {
      Type(IDC_SERVER, host);
      Type(IDC_PORT, QString::number(port));
      QTest::mouseClick(Button(IDC_CONNECT), Qt::LeftButton);
   }

   // True once the dialog has shown "Connected" since the last call.
   bool WaitConnected()
   {
      const bool shown = TidewellTest::WaitFor([&] { return m_connectedShown; });
      // Cleared even after a timeout, so that the first connection of a test can't satisfy the
      // wait for its second.
      m_connectedShown = false;
      return shown;
   }

   // An enabled Connect button is taken as the end of a connection. Waiting right after ConnectTo
   // works because the click disables the button at once, which ConnectSendEchoAndDisconnect
   // checks.
   bool WaitIdle()
   {
      return TidewellTest::WaitFor([&] { return Button(IDC_CONNECT)->isEnabled(); });
   }

   void SendText(const QString& text)
   {
      Type(IDC_SEND_TEXT, text);
      QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
   }

   // Compares the whole box, so the expected text must include the connecting line and everything
   // received since the box was last cleared.
   bool WaitReceived(const QString& text)
   {
      return TidewellTest::WaitFor([&] { return Received()->toPlainText() == text; });
   }

   // The received box's line that marks a connection's start.
   static QString Connecting(const QString& peer, int port, const QString& options = QString())
   {
      // With localhost, port 5001 and the options "verify peer" this gives "--- Connecting to
      // localhost:5001 (verify peer) ---"; with no options the third place is filled with nothing.
      return QStringLiteral("--- Connecting to %1:%2%3 ---")
          .arg(peer)
          .arg(port)
          .arg(options.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(options));
   }

   QStringList ReceivedLines() { return Received()->toPlainText().split(QLatin1Char('\n')); }

   void ExpectIdle()
   {
      EXPECT_EQ(m_dialog->windowTitle(), QStringLiteral("Tidewell - Not Connected"));
      EXPECT_TRUE(Button(IDC_CONNECT)->isEnabled());
      EXPECT_FALSE(Button(IDC_SEND)->isEnabled());
      EXPECT_FALSE(Button(IDC_DISCONNECT)->isEnabled());
   }

   // Declared before the dialog, so it is in place when SetUp builds the dialog and is destroyed
   // after it. While it records, message boxes don't stop the test to wait for a click.
   TidewellTest::CMessageBoxRecorder m_boxes;
   std::unique_ptr<CClientDlg> m_dialog;
   bool m_connectedShown = false;
};

TEST_F(DialogTest, StartsIdleWithTheTemplateLayout)
{
   ExpectIdle();
   EXPECT_EQ(Edit(IDC_SERVER)->text(), QStringLiteral("localhost"));
   EXPECT_EQ(Edit(IDC_PORT)->text(), QStringLiteral("5001"));
   // front() is evaluated only when the check fails, which is when the list has an entry; on
   // success the streamed part is skipped.
   EXPECT_TRUE(m_boxes.Boxes().empty()) << m_boxes.Boxes().front();
   // Positions follow the template in dialog units.
   const double x = m_dialog->HorizontalUnit();
   const double y = m_dialog->VerticalUnit();
   const QRect send = Button(IDC_SEND)->geometry();
   // Adding 0.5 before the cast rounds to the nearest pixel. With a horizontal unit of 1.75, for
   // example, 55 units make 96.25 and end up as 96, while the width of 161 units makes 281.75 and
   // ends up as 282.
   EXPECT_EQ(send.x(), static_cast<int>(55 * x + 0.5));
   EXPECT_EQ(send.y(), static_cast<int>(199 * y + 0.5));
   EXPECT_EQ(send.width(), static_cast<int>(50 * x + 0.5));
   EXPECT_EQ(m_dialog->width(), static_cast<int>(161 * x + 0.5));
   EXPECT_EQ(m_dialog->height(), static_cast<int>(292 * y + 0.5));
   // The port takes digits only.
   Type(IDC_PORT, QStringLiteral("5x0y2"));
   EXPECT_EQ(Edit(IDC_PORT)->text(), QStringLiteral("502"));
}

TEST_F(DialogTest, ConnectSendEchoAndDisconnect)
{
   TidewellTest::CEchoPeer peer;
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   EXPECT_FALSE(Button(IDC_CONNECT)->isEnabled());
   ASSERT_TRUE(WaitConnected());
   EXPECT_TRUE(Button(IDC_SEND)->isEnabled());
   EXPECT_TRUE(Button(IDC_DISCONNECT)->isEnabled());
   EXPECT_FALSE(Button(IDC_CONNECT)->isEnabled());

   const QString start = Connecting(QStringLiteral("localhost"), peer.Port());
   SendText(QStringLiteral("hello"));
   ASSERT_TRUE(WaitReceived(start + QStringLiteral("\nhello")));
   // The send box keeps its text; an empty one posts nothing.
   EXPECT_EQ(Edit(IDC_SEND_TEXT)->text(), QStringLiteral("hello"));
   SendText(QString());
   SendText(QStringLiteral("world"));
   // The exact text also covers the empty send: an echoed empty message would have left a blank
   // line between the two words.
   ASSERT_TRUE(WaitReceived(start + QStringLiteral("\nhello\nworld")));
   // The same lines through the dialog's own wrapper, which separates them with CR LF where the Qt
   // widget gives a bare newline.
   EXPECT_EQ(m_dialog->m_received.GetWindowText(), start.toStdString() + "\r\nhello\r\nworld");

   for (int i = 0; i < 40; ++i)
   {
      SendText(QStringLiteral("line %1").arg(i));
   }
   // 43 blocks are the connecting line, hello, world and the 40 numbered lines.
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return Received()->blockCount() == 43; }));
   QScrollBar* bar = Received()->verticalScrollBar();
   // The lines have to overflow the box; without a scroll range the next check would hold
   // trivially, with 0 equal to 0.
   EXPECT_GT(bar->maximum(), 0);
   EXPECT_EQ(bar->value(), bar->maximum()) << "the newest line is not in view";

   // Optional: with the variable set, a picture of the connected dialog is written to that path.
   // The extra message adds block 44, and nothing in this branch is asserted.
   if (const char* path = std::getenv("TIDEWELL_SCREENSHOT"))
   {
      Type(IDC_SEND_TEXT, QStringLiteral("Hello, Tidewell!"));
      QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
      TidewellTest::WaitFor([&] { return Received()->blockCount() == 44; });
      // Offscreen windows have no frame: draw the caption above the grab.
      const QPixmap body = m_dialog->grab();
      QPixmap shot(body.width(), body.height() + 24);
      shot.fill(QColor(0x2b, 0x4a, 0x6f));
      QPainter painter(&shot);
      painter.setPen(Qt::white);
      painter.drawPixmap(4, 4, m_dialog->windowIcon().pixmap(16, 16));
      painter.drawText(QRect(26, 0, body.width() - 26, 24), Qt::AlignVCenter,
                       m_dialog->windowTitle());
      painter.drawPixmap(0, 24, body);
      painter.end();
      shot.save(QString::fromLocal8Bit(path));
   }

   QTest::mouseClick(Button(IDC_DISCONNECT), Qt::LeftButton);
   ASSERT_TRUE(WaitIdle());
   ExpectIdle();
   EXPECT_EQ(ReceivedLines().last(), QStringLiteral("--- Disconnected ---"));
   EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DialogTest, TheServerFieldTakesIPv6AddressesWithOrWithoutBrackets)
{
   if (!TidewellTest::HasIPv6Loopback())
   {
      GTEST_SKIP() << "no ::1 on this machine";
   }
   TidewellTest::CEchoPeer peer({"--host", "::1"});
   for (const QString& host : {QStringLiteral("::1"), QStringLiteral("[::1]")})
   {
      SCOPED_TRACE(host.toStdString());
      ConnectTo(host, peer.Port());
      ASSERT_TRUE(WaitConnected());
      SendText(QStringLiteral("six"));
      // Both spellings lead to the same label, in brackets so that the address's colons stay apart
      // from the one before the port.
      ASSERT_TRUE(
          WaitReceived(Connecting(QStringLiteral("[::1]"), peer.Port()) + QStringLiteral("\nsix")));
      QTest::mouseClick(Button(IDC_DISCONNECT), Qt::LeftButton);
      ASSERT_TRUE(WaitIdle());
      // WaitReceived compares the whole box, so the lines of the first pass must go. By the time
      // WaitIdle returns, the disconnect line has been written too and is removed with them.
      m_dialog->m_received.SetWindowText("");
   }
   EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DialogTest, TwoMessagesInOneBlockAreTwoLines)
{
   TidewellTest::CEchoPeer peer({"--twice"});
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   SendText(QStringLiteral("again"));
   ASSERT_TRUE(WaitReceived(Connecting(QStringLiteral("localhost"), peer.Port()) +
                            QStringLiteral("\nagain\nagain")));
}

TEST_F(DialogTest, LongestTextIsSentLongerIsRefused)
{
   TidewellTest::CEchoPeer peer;
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   const QString longest(1020, QLatin1Char('m'));
   const QString start = Connecting(QStringLiteral("localhost"), peer.Port());
   Edit(IDC_SEND_TEXT)->setText(longest);
   QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
   ASSERT_TRUE(WaitReceived(start + QStringLiteral("\n") + longest));
   // One character over the limit. The refused text must not end the connection or come back as an
   // echo: the next wait expects the box to go straight from the longest text to "still here".
   Edit(IDC_SEND_TEXT)->setText(QString(1021, QLatin1Char('n')));
   QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
   ASSERT_TRUE(TidewellTest::WaitFor(
       [&]
       { return m_boxes.Contains("Attempt to send data that's larger than the buffer size"); }));
   SendText(QStringLiteral("still here"));
   ASSERT_TRUE(
       WaitReceived(start + QStringLiteral("\n") + longest + QStringLiteral("\nstill here")));
}

TEST_F(DialogTest, ClientCertificatePort)
{
   TidewellTest::CEchoPeer peer({"--require-client-cert"});
   Tick(IDC_USE_CLIENT_CERTIFICATE);
   ASSERT_TRUE(Check(IDC_USE_CLIENT_CERTIFICATE)->isChecked());
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   SendText(QStringLiteral("with certificate"));
   const QString first =
       Connecting(QStringLiteral("localhost"), peer.Port(), QStringLiteral("client certificate"));
   ASSERT_TRUE(WaitReceived(first + QStringLiteral("\nwith certificate")));
   QTest::mouseClick(Button(IDC_DISCONNECT), Qt::LeftButton);
   ASSERT_TRUE(WaitIdle());

   Tick(IDC_USE_CLIENT_CERTIFICATE);
   ASSERT_FALSE(Check(IDC_USE_CLIENT_CERTIFICATE)->isChecked());
   QTest::mouseClick(Button(IDC_CONNECT), Qt::LeftButton);
   ASSERT_TRUE(WaitConnected());
   SendText(QStringLiteral("without"));
   // No echo is waited for: the server's refusal ends the connection, whether it arrives before or
   // after the text is sent.
   ASSERT_TRUE(WaitIdle());
   ExpectIdle();
   // The second connection starts on a line of its own, and its end says
   // why (the refusal, or the send that met the closed connection).
   const QStringList lines = ReceivedLines();
   ASSERT_EQ(lines.size(), 5) << Received()->toPlainText().toStdString();
   EXPECT_EQ(lines.mid(0, 4), QStringList({first, QStringLiteral("with certificate"),
                                           QStringLiteral("--- Disconnected ---"),
                                           Connecting(QStringLiteral("localhost"), peer.Port())}));
   EXPECT_TRUE(lines[4].startsWith(QStringLiteral("--- "))) << lines[4].toStdString();
}

// Nothing is sent here, unlike in ClientCertificatePort, so no failed send can be the reported
// reason and the last line can be tied to the server's alert.
TEST_F(DialogTest, RefusedWithoutACertificateSaysWhy)
{
   TidewellTest::CEchoPeer peer({"--require-client-cert"});
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitIdle());
   ExpectIdle();
   const QStringList lines = ReceivedLines();
   ASSERT_EQ(lines.size(), 2) << Received()->toPlainText().toStdString();
   EXPECT_EQ(lines[0], Connecting(QStringLiteral("localhost"), peer.Port()));
   // The server's alert, in OpenSSL's words ("certificate required" in TLS
   // 1.3, "handshake failure" before it).
   EXPECT_TRUE(lines[1].startsWith(QStringLiteral("--- TLS handshake failed: ")))
       << lines[1].toStdString();
   EXPECT_TRUE(lines[1].contains(QStringLiteral("alert"))) << lines[1].toStdString();
   EXPECT_TRUE(m_boxes.Boxes().empty());
}

// One ticked box covers three connections: a name that differs only in letter case, an address
// listed in the certificate, and a name that is a mere prefix of the certificate's.
TEST_F(DialogTest, VerifyPeerChecksTheCommonName)
{
   TidewellTest::CEchoPeer peer;
   Tick(IDC_VERIFY_PEER);
   ConnectTo(QStringLiteral("LOCALHOST"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   SendText(QStringLiteral("verified"));
   const QString first =
       Connecting(QStringLiteral("LOCALHOST"), peer.Port(), QStringLiteral("verify peer"));
   ASSERT_TRUE(WaitReceived(first + QStringLiteral("\nverified")));
   QTest::mouseClick(Button(IDC_DISCONNECT), Qt::LeftButton);
   ASSERT_TRUE(WaitIdle());
   m_dialog->m_received.SetWindowText("");

   // The server's certificate lists 127.0.0.1 among its names.
   ConnectTo(QStringLiteral("127.0.0.1"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   SendText(QStringLiteral("by address"));
   ASSERT_TRUE(WaitReceived(
       Connecting(QStringLiteral("127.0.0.1"), peer.Port(), QStringLiteral("verify peer")) +
       QStringLiteral("\nby address")));
   QTest::mouseClick(Button(IDC_DISCONNECT), Qt::LeftButton);
   ASSERT_TRUE(WaitIdle());
   m_dialog->m_received.SetWindowText("");

   // "localhost" is only the beginning of this server's common name.
   TidewellTest::CEchoPeer prefixPeer(
       {"--server-pem", TidewellTest::CertificateDirectory() + "/prefix-server.pem"});
   ConnectTo(QStringLiteral("localhost"), prefixPeer.Port());
   // "Connected" is shown before the certificate is rejected, so this wait succeeds for the
   // refused server as well. The text sent next must not appear among the lines.
   ASSERT_TRUE(WaitConnected());
   SendText(QStringLiteral("rejected"));
   ASSERT_TRUE(WaitIdle());
   ExpectIdle();
   EXPECT_EQ(ReceivedLines(),
             QStringList({Connecting(QStringLiteral("localhost"), prefixPeer.Port(),
                                     QStringLiteral("verify peer")),
                          QStringLiteral("--- TLS handshake failed: certificate verify failed: "
                                         "the server's certificate is for CN=localhost.tidewell, "
                                         "not for localhost ---")}));
}

TEST_F(DialogTest, NothingListeningReturnsToIdle)
{
   TidewellTest::CDeadPort port;
   ConnectTo(QStringLiteral("127.0.0.1"), port.Port());
   ASSERT_TRUE(WaitIdle());
   ExpectIdle();
   const QString peer = QStringLiteral("127.0.0.1:%1").arg(port.Port());
   // The system's own text for ECONNREFUSED is looked up, so the expectation doesn't hang on one
   // platform's wording. The two-argument arg() fills both places in one pass.
   EXPECT_EQ(ReceivedLines(),
             QStringList({QStringLiteral("--- Connecting to %1 ---").arg(peer),
                          QStringLiteral("--- Cannot connect to %1: %2 ---")
                              .arg(peer, QString::fromLocal8Bit(std::strerror(ECONNREFUSED)))}));
   EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DialogTest, EnterSendsWhileConnectedOnly)
{
   TidewellTest::CEchoPeer peer;
   // Idle: Send is disabled, so Enter does nothing.
   Type(IDC_SEND_TEXT, QStringLiteral("too early"));
   QTest::keyClick(Edit(IDC_SEND_TEXT), Qt::Key_Return);
   EXPECT_TRUE(Received()->toPlainText().isEmpty());
   ExpectIdle();

   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   const QString start = Connecting(QStringLiteral("localhost"), peer.Port());
   Type(IDC_SEND_TEXT, QStringLiteral("by enter"));
   QTest::keyClick(Edit(IDC_SEND_TEXT), Qt::Key_Return);
   // The expected text has no "too early", so the Enter pressed while idle wasn't kept and sent
   // later.
   ASSERT_TRUE(WaitReceived(start + QStringLiteral("\nby enter")));
   // Also with the focus elsewhere, and with the keypad's Enter.
   Type(IDC_SEND_TEXT, QStringLiteral("from the server box"));
   QTest::keyClick(Edit(IDC_SERVER), Qt::Key_Enter);
   ASSERT_TRUE(WaitReceived(start + QStringLiteral("\nby enter\nfrom the server box")));
   EXPECT_FALSE(Button(IDC_CONNECT)->isEnabled());
}

TEST_F(DialogTest, CloseWhileConnectedDisconnectsFirst)
{
   TidewellTest::CEchoPeer peer;
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   SendText(QStringLiteral("bye"));
   ASSERT_TRUE(WaitReceived(Connecting(QStringLiteral("localhost"), peer.Port()) +
                            QStringLiteral("\nbye")));
   QTest::mouseClick(Button(IDC_CLOSE), Qt::LeftButton);
   // The Close procedure returns only after the socket thread has ended.
   EXPECT_FALSE(m_dialog->isVisible());
   EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
}

TEST_F(DialogTest, MessageBoxOfTheSocketThreadIsShownWhileCloseWaits)
{
   TidewellTest::CEchoPeer peer;
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   // Real boxes now; whichever box is up gets dismissed.
   SetMessageBoxHandler({});
   QString shown;
   // Declared after the string its slot writes to, so it is destroyed first. It fires from the
   // event handling that goes on inside the Close click; without it the box would stay up and the
   // click would never return.
   QTimer dismiss;
   QObject::connect(&dismiss, &QTimer::timeout,
                    [&]
                    {
                       if (auto* box =
                               qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                       {
                          shown = box->text();
                          box->accept();
                       }
                    });
   dismiss.start(20);
   // The socket thread shows its box while the dialog already waits for it.
   Edit(IDC_SEND_TEXT)->setText(QString(1021, QLatin1Char('w')));
   QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
   // Close waits for the socket thread, and the thread waits for its box to be dismissed, so this
   // works only if the wait goes on handling events.
   QTest::mouseClick(Button(IDC_CLOSE), Qt::LeftButton);
   EXPECT_FALSE(m_dialog->isVisible());
   EXPECT_EQ(shown, QStringLiteral("Attempt to send data that's larger than the buffer size"));
}

TEST_F(DialogTest, CloseBoxWhileConnectedAlsoEndsTheThread)
{
   TidewellTest::CEchoPeer peer;
   ConnectTo(QStringLiteral("localhost"), peer.Port());
   ASSERT_TRUE(WaitConnected());
   // The window's own close request instead of the Close button. TearDown will find the dialog
   // hidden and won't click, so this path has to end the thread by itself.
   m_dialog->close();
   EXPECT_FALSE(m_dialog->isVisible());
}

} // namespace

int main(int argc, char** argv)
{
   // Must be set before QApplication reads it. The 0 keeps a value that is already in the
   // environment, so the tests can be run on a visible platform instead.
   setenv("QT_QPA_PLATFORM", "offscreen", 0);
   // Widgets need the QApplication, so it is built first. These objects outlive RUN_ALL_TESTS and
   // go in reverse order, OpenSSL first and Qt last.
   QApplication application(argc, argv);
   CWinApp app;
   CUsesOpenSSL openSSL(true);
   ::testing::InitGoogleTest(&argc, argv);
   return RUN_ALL_TESTS();
}
