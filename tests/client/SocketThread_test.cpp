/*
 * Drives the socket thread against a local echo peer, with a recording window in place of the
 * dialog. Start creates the thread suspended, fills in its settings and resumes it; after that the
 * test and the thread talk through posted messages, text going out with Send and results coming
 * back to CRecorder. Tests poll the recorder's counters and lines, then read why the connection
 * ended from an outcome object shared with the thread. A thread has to be over before the SSL
 * contexts it uses are freed, and TearDown sees to that.
 */
#include <client/SocketThread.h>

#include <client/Afx/WinApp.h>
#include <client/SSLContexts.h>
#include <client/SocketMessages.h>
#include <client/UsesOpenSSL.h>

#include <tests/client/support/TestSupport.h>

#include <QCoreApplication>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Registering the same name again gives the same number, so these match the client's own messages.
// The numbers are known only at run time, which is why WindowProc compares them with if instead of
// switch.
const UINT s_connectedMessage = RegisterWindowMessageA(kConnectedMessageName);
const UINT s_dataMessage = RegisterWindowMessageA(kDataMessageName);
const UINT s_disconnectMessage = RegisterWindowMessageA(kDisconnectMessageName);
const UINT s_threadEndedMessage = RegisterWindowMessageA(kThreadEndedMessageName);

// The Qt application, the application object and OpenSSL, for the program.
class CEnvironment : public ::testing::Environment
{
public:
   void SetUp() override
   {
      TidewellTest::CertificateDirectory();
      m_qt = std::make_unique<QCoreApplication>(m_argc, m_argv);
      m_app = std::make_unique<CWinApp>();
      m_openSSL = std::make_unique<CUsesOpenSSL>(true);
   }
   // Threads are reaped first, while OpenSSL, the application object and Qt still exist; those
   // then go in the reverse order of SetUp.
   void TearDown() override
   {
      AfxReapThreads(true);
      m_openSSL.reset();
      m_app.reset();
      m_qt.reset();
      TidewellTest::RemoveCertificateDirectory();
   }

private:
   // Members, not locals of SetUp: QCoreApplication keeps a reference to argc and uses argv for as
   // long as it lives.
   int m_argc = 1;
   char m_name[16] = "socket_thread";
   char* m_argv[2] = {m_name, nullptr};
   std::unique_ptr<QCoreApplication> m_qt;
   std::unique_ptr<CWinApp> m_app;
   std::unique_ptr<CUsesOpenSSL> m_openSSL;
};

// Registered during static initialisation, so it is in place before the tests run. googletest
// takes ownership and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CEnvironment);

// Stands where the dialog stands: the main window the socket thread reports to.
class CRecorder : public CWnd
{
public:
   int connected = 0;
   int ended = 0;
   std::vector<std::string> lines;

protected:
   LRESULT WindowProc(UINT message, WPARAM, LPARAM lParam) override
   {
      if (message == s_connectedMessage)
      {
         ++connected;
      }
      else if (message == s_dataMessage)
      {
         // The text arrives as an array the receiver owns, so it is copied and then freed here.
         char* text = reinterpret_cast<char*>(lParam);
         lines.emplace_back(text);
         delete[] text;
      }
      else if (message == s_threadEndedMessage)
      {
         ++ended;
      }
      return 0;
   }
};

class SocketThreadTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      m_plain = CreateSSLContext();
      m_clientCert = CreateClientCertContext();
      AfxGetApp()->m_pMainWnd = &m_window;
   }
   void TearDown() override
   {
      // A test that leaves its connection open has it ended here, before the window and the
      // contexts go. With no thread started, this is skipped and the wait below returns at once.
      if (m_thread && !m_thread->HasEnded())
      {
         m_thread->PostThreadMessage(s_disconnectMessage, 0, 0);
         m_thread->Wait();
      }
      // The thread-ended message is delivered before the window goes.
      TidewellTest::WaitFor([this] { return m_window.ended > 0 || !m_thread; }, 5000);
      AfxGetApp()->m_pMainWnd = nullptr;
      SSL_CTX_free(m_plain);
      SSL_CTX_free(m_clientCert);
   }

   void Start(int port, SSL_CTX* context, const std::string& host = "localhost",
              bool verifyPeer = false)
   {
      // Suspended until ResumeThread, so the fields can be filled in without a lock. The handle is
      // kept because tests ask it about the thread after it has ended. A second Start replaces
      // handle and outcome, so the earlier thread must be over by then.
      auto* thread = static_cast<CSocketThread*>(AfxBeginThread(
          RUNTIME_CLASS(CSocketThread), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr));
      m_thread = thread->GetThreadHandle();
      thread->server = host;
      thread->port = port;
      thread->socket.CreateConnector(context, host, verifyPeer);
      m_outcome = std::make_shared<CConnectionOutcome>();
      thread->outcome = m_outcome;
      thread->ResumeThread();
   }

   void Send(const std::string& text)
   {
      // A successful post hands the string over to the thread; when the post fails, it still
      // belongs to this method and is deleted here.
      auto* copy = new CString(text);
      if (!m_thread->PostThreadMessage(s_dataMessage, 0, reinterpret_cast<LPARAM>(copy)))
      {
         delete copy;
      }
   }

   bool WaitForLines(std::size_t count)
   {
      return TidewellTest::WaitFor([&] { return m_window.lines.size() >= count; });
   }
   bool WaitForEnd()
   {
      return TidewellTest::WaitFor([&] { return m_window.ended > 0; });
   }

   TidewellTest::CMessageBoxRecorder m_boxes;
   CRecorder m_window;
   std::shared_ptr<CThreadHandle> m_thread;
   // Why the last thread's connection ended, once it has.
   std::shared_ptr<CConnectionOutcome> m_outcome;
   SSL_CTX* m_plain = nullptr;
   SSL_CTX* m_clientCert = nullptr;
};

TEST_F(SocketThreadTest, EchoesTextAndEndsOnDisconnect)
{
   TidewellTest::CEchoPeer peer;
   Start(peer.Port(), m_plain);
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 1; }));
   Send("hello");
   Send("");
   Send("world");
   // Three lines, because an empty text does travel when posted directly; the dialog's Send posts
   // nothing for one.
   ASSERT_TRUE(WaitForLines(3));
   EXPECT_EQ(m_window.lines, (std::vector<std::string>{"hello", "", "world"}));
   m_thread->PostThreadMessage(s_disconnectMessage, 0, 0);
   ASSERT_TRUE(WaitForEnd());
   m_thread->Wait();
   EXPECT_TRUE(m_thread->HasEnded());
   EXPECT_EQ(m_outcome->GetReason(), "disconnected");
   EXPECT_TRUE(m_outcome->EndedOnRequest());
   EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(SocketThreadTest, AnEmptyMessageIsShownWithoutWaitingForTheNext)
{
   TidewellTest::CEchoPeer peer;
   Start(peer.Port(), m_plain);
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 1; }));
   // Its echo is a bare length field that ends the decrypted data.
   Send("");
   ASSERT_TRUE(WaitForLines(1));
   EXPECT_EQ(m_window.lines, std::vector<std::string>{""});
}

TEST_F(SocketThreadTest, LongestTextGoesLongerIsRefused)
{
   TidewellTest::CEchoPeer peer;
   Start(peer.Port(), m_plain);
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 1; }));
   const std::string longest(1020, 'x');
   Send(longest);
   Send(std::string(1021, 'y'));
   Send("after");
   // Two echoes for three sends: the text of 1021 characters is refused on this side, and the
   // connection goes on to carry "after".
   ASSERT_TRUE(WaitForLines(2));
   EXPECT_EQ(m_window.lines, (std::vector<std::string>{longest, "after"}));
   EXPECT_TRUE(m_boxes.Contains("Attempt to send data that's larger than the buffer size"));
}

TEST_F(SocketThreadTest, TwoMessagesInOneRecordArriveAsTwoInOrder)
{
   TidewellTest::CEchoPeer peer({"--twice"});
   Start(peer.Port(), m_plain);
   // Posted before the connection is reported, so this also checks that early text is kept and
   // sent first. Each text comes back twice, which makes four lines.
   Send("one");
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 1; }));
   Send("two");
   ASSERT_TRUE(WaitForLines(4));
   EXPECT_EQ(m_window.lines, (std::vector<std::string>{"one", "one", "two", "two"}));
}

TEST_F(SocketThreadTest, ClientCertificatePortNeedsTheCertificate)
{
   TidewellTest::CEchoPeer peer({"--require-client-cert"});
   Start(peer.Port(), m_clientCert);
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 1; }));
   Send("certified");
   ASSERT_TRUE(WaitForLines(1));
   EXPECT_EQ(m_window.lines.front(), "certified");
   m_thread->PostThreadMessage(s_disconnectMessage, 0, 0);
   ASSERT_TRUE(WaitForEnd());

   // The connected count isn't reset, so the second connection is expected to bring it to 2.
   // Clearing ended matters: WaitForEnd would otherwise return on the first thread's end.
   m_window.ended = 0;
   m_window.lines.clear();
   Start(peer.Port(), m_plain);
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 2; }));
   Send("anonymous");
   ASSERT_TRUE(WaitForEnd());
   EXPECT_TRUE(m_window.lines.empty());
   // The refusal (or the send that met the closed connection), not a plain
   // disconnect.
   EXPECT_NE(m_outcome->GetReason(), "disconnected");
   EXPECT_NE(m_outcome->GetReason(), "");
}

TEST_F(SocketThreadTest, RefusalTextIsNotTakenForAHugeMessage)
{
   // "Too\x20" read as a length field announces about 1.4 GB.
   TidewellTest::CEchoPeer peer({"--refuse"});
   Start(peer.Port(), m_plain);
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 1; }));
   Send("x");
   ASSERT_TRUE(WaitForEnd());
   EXPECT_TRUE(m_window.lines.empty());
   // The bytes 54 6F 6F 20 (hex) of "Too" and a space, read highest first, are 0x546F6F20, which
   // is 1416589088.
   EXPECT_TRUE(m_boxes.Contains("announced a message of 1416589088 bytes"));
   EXPECT_EQ(m_outcome->GetReason(),
             "The server announced a message of 1416589088 bytes; at most 1020 are allowed");
}

TEST_F(SocketThreadTest, ConnectorFailureOnHandshakeOrSendEndsTheThread)
{
   // A context that can build no client hello: the connector throws from
   // StartHandshake (connect) and from Write (send).
   SSL_CTX* broken = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_min_proto_version(broken, TLS1_3_VERSION);
   SSL_CTX_set_ciphersuites(broken, "");
   TidewellTest::CEchoPeer peer;
   // Without early text the handshake is the first to fail; with it, a send may meet the broken
   // connector. Both must give the same kind of reason.
   for (const bool sendEarly : {false, true})
   {
      m_window.ended = 0;
      Start(peer.Port(), broken);
      if (sendEarly)
      {
         Send("too early");
      }
      ASSERT_TRUE(WaitForEnd()) << "send early: " << sendEarly;
      m_thread->Wait();
      // rfind with position 0 can match only at the very start, so a result of 0 means the reason
      // begins with this prefix.
      EXPECT_EQ(m_outcome->GetReason().rfind("TLS handshake failed: ", 0), 0u)
          << m_outcome->GetReason();
   }
   SSL_CTX_free(broken);
   EXPECT_TRUE(m_window.lines.empty());
}

TEST_F(SocketThreadTest, NothingListeningEndsTheThread)
{
   TidewellTest::CDeadPort port;
   Start(port.Port(), m_plain);
   ASSERT_TRUE(WaitForEnd());
   EXPECT_EQ(m_window.connected, 0);
   EXPECT_EQ(m_outcome->GetReason(), std::strerror(ECONNREFUSED));
   // Its own disconnect message came after the failure.
   EXPECT_FALSE(m_outcome->EndedOnRequest());
}

TEST_F(SocketThreadTest, UnknownHostEndsTheThread)
{
   // The .invalid top-level domain is reserved and never resolves, so the port plays no part.
   Start(5001, m_plain, "no-such-host.invalid");
   ASSERT_TRUE(WaitForEnd());
   EXPECT_EQ(m_window.connected, 0);
   EXPECT_EQ(m_outcome->GetReason(), "host not found");
}

TEST_F(SocketThreadTest, BurstLargerThanTheSocketBuffersArrivesWhole)
{
   // A long burst through the whole pipeline: every message comes back, in
   // order (a lost or reordered TLS byte would end the session).
   TidewellTest::CEchoPeer peer;
   Start(peer.Port(), m_plain);
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.connected == 1; }));
   constexpr int kMessages = 6000;
   for (int i = 0; i < kMessages; ++i)
   {
      std::string text = std::to_string(i) + ":";
      // Each text is padded to 1000 characters with a letter that changes by message: number 12 is
      // "12:" followed by m's. With the length fields, 6000 of them make 6,024,000 bytes in each
      // direction before TLS.
      text.resize(1000, static_cast<char>('a' + i % 26));
      Send(text);
   }
   ASSERT_TRUE(TidewellTest::WaitFor([&] { return m_window.lines.size() >= kMessages; }, 120000))
       << m_window.lines.size() << " echoed";
   for (int i = 0; i < kMessages; ++i)
   {
      // The number before the colon must equal the position, so a lost, doubled or swapped message
      // shows at the first index it affects.
      ASSERT_EQ(m_window.lines[i].substr(0, m_window.lines[i].find(':')), std::to_string(i));
   }
   EXPECT_TRUE(m_boxes.Boxes().empty());
}

} // namespace
