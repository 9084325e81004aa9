// tidewell-cli HOST PORT [--client-cert] [--verify-peer]
//
// The Tidewell client without its dialog: each line of standard input is
// sent as one message, each echoed message is printed as one line, and the
// end of input disconnects once every line has come back. Message boxes
// become lines on standard error.

#include <client/Afx/MessageBox.h>
#include <client/Afx/MessageQueue.h>
#include <client/Afx/WinApp.h>
#include <client/Afx/Window.h>
#include <client/AsyncSocketEx.h>
#include <client/SSLContexts.h>
#include <client/SocketMessages.h>
#include <client/SocketThread.h>
#include <client/UsesOpenSSL.h>

#include <CommandLine/CommandLine.h>
#include <QCoreApplication>

#include <openssl/ssl.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace
{

const UINT s_connectedMessage = RegisterWindowMessageA(kConnectedMessageName);
const UINT s_dataMessage = RegisterWindowMessageA(kDataMessageName);
const UINT s_disconnectMessage = RegisterWindowMessageA(kDisconnectMessageName);
const UINT s_threadEndedMessage = RegisterWindowMessageA(kThreadEndedMessageName);
// From the input reader to the session: lParam a heap CString, or the end.
const UINT s_inputLineMessage = RegisterWindowMessageA("tidewell-cli input line");
const UINT s_inputEndedMessage = RegisterWindowMessageA("tidewell-cli input ended");

// The initial values stand for arguments that were not given; the parser in main writes straight
// into these fields.
struct Options
{
   std::string host;
   int port = 0;
   bool clientCertificate = false;
   bool verifyPeer = false;
};

// The main window of the command-line client, on the main thread.
class CCliSession : public CWnd
{
public:
   explicit CCliSession(const Options& options) : m_options(options) {}

   // Main thread: starts the socket thread; the session then runs from the
   // messages the main thread's event loop delivers.
   void Start(SSL_CTX* context)
   {
      auto* thread = static_cast<CSocketThread*>(AfxBeginThread(
          RUNTIME_CLASS(CSocketThread), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr));
      m_thread = thread->GetThreadHandle();
      thread->outcome = m_outcome;
      thread->server = m_options.host;
      thread->port = m_options.port;
      thread->socket.CreateConnector(context, m_options.host, m_options.verifyPeer);
      thread->ResumeThread();
   }

protected:
   LRESULT WindowProc(UINT message, WPARAM, LPARAM lParam) override
   {
      if (message == s_connectedMessage)
      {
         m_connected = true;
         // Input is read only from now on, so no line can reach the socket thread before the
         // connection is up.
         StartReader();
      }
      else if (message == s_inputLineMessage)
      {
         SendLine(reinterpret_cast<CString*>(lParam));
      }
      else if (message == s_inputEndedMessage)
      {
         m_inputEnded = true;
         DisconnectWhenDone();
      }
      else if (message == s_dataMessage)
      {
         char* text = reinterpret_cast<char*>(lParam);
         std::fputs(text, stdout);
         std::fputc('\n', stdout);
         // Shows each echo at once, also when standard output is a pipe or a file and would
         // otherwise be buffered.
         std::fflush(stdout);
         delete[] text;
         ++m_echoed;
         DisconnectWhenDone();
      }
      else if (message == s_threadEndedMessage)
      {
         Finish();
      }
      return 0;
   }

private:
   void StartReader()
   {
      // Detached: a reader blocked on a terminal must not hold up the end.
      // It posts through the queue handle, which refuses posts once the
      // session is gone.
      std::thread(
          [queue = GetMessageQueue(), this]
          {
             std::string line;
             while (std::getline(std::cin, line))
             {
                // getline removes only the line feed, so a line ending in CR LF would otherwise be
                // sent with its carriage return.
                if (!line.empty() && line.back() == '\r')
                {
                   line.pop_back();
                }
                auto* text = new CString(line);
                // A successful post hands the text to the session. A refused one leaves it with
                // this thread, which deletes it and stops reading.
                if (!queue->Post(MSG{this, s_inputLineMessage, 0, reinterpret_cast<LPARAM>(text)}))
                {
                   delete text;
                   return;
                }
             }
             // Posted after the last line, so m_sent is final by the time the session sets
             // m_inputEnded.
             queue->Post(MSG{this, s_inputEndedMessage, 0, 0});
          })
          .detach();
   }

   void SendLine(CString* text)
   {
      ++m_lines;
      if (static_cast<int>(text->size()) > CAsyncSocketEx::kMaximumPayload)
      {
         std::fprintf(stderr, "tidewell-cli: line %d is longer than %d bytes; not sent\n", m_lines,
                      CAsyncSocketEx::kMaximumPayload);
         m_failed = true;
         delete text;
         return;
      }
      if (m_thread->PostThreadMessage(s_dataMessage, 0, reinterpret_cast<LPARAM>(text)))
      {
         ++m_sent;
      }
      else
      {
         // The socket thread has ended; its end message is on its way.
         ++m_unsent;
         delete text;
      }
   }

   void DisconnectWhenDone()
   {
      // The end of input and the last echo can come in either order, so both call this. With 3
      // lines sent and 2 echoed at the end of input, the third echo disconnects; with no input, 0
      // >= 0 disconnects at once. m_disconnecting keeps the request from being posted twice.
      if (m_inputEnded && m_echoed >= m_sent && !m_disconnecting)
      {
         m_disconnecting = true;
         m_thread->PostThreadMessage(s_disconnectMessage, 0, 0);
      }
   }

   void Finish()
   {
      int code = 0;
      const std::string where = m_options.host + ":" + std::to_string(m_options.port);
      const std::string reason = m_outcome->GetReason();
      if (!m_connected)
      {
         std::fprintf(stderr, "tidewell-cli: cannot connect to %s: %s\n", where.c_str(),
                      reason.c_str());
         code = 2;
      }
      else if (!m_disconnecting || !m_outcome->EndedOnRequest())
      {
         // The connection ended before (or while) the session asked for
         // the end: lines may have found no connection to go to.
         std::fprintf(stderr,
                      "tidewell-cli: the connection to %s ended after %d of %d lines were "
                      "echoed: %s\n",
                      where.c_str(), m_echoed, m_sent + m_unsent, reason.c_str());
         code = 3;
      }
      else if (m_failed)
      {
         code = 1;
      }
      QCoreApplication::exit(code);
   }

   Options m_options;
   std::shared_ptr<CThreadHandle> m_thread;
   std::shared_ptr<CConnectionOutcome> m_outcome = std::make_shared<CConnectionOutcome>();
   bool m_connected = false;
   bool m_inputEnded = false;
   bool m_disconnecting = false;
   bool m_failed = false;
   int m_lines = 0;
   int m_sent = 0;
   int m_unsent = 0;
   int m_echoed = 0;
};

class CCliApp : public CWinApp
{
public:
   explicit CCliApp(const Options& options) : m_options(options) {}

   BOOL InitInstance() override
   {
      CUsesOpenSSL openSSL(true);
      CContextReport report;
      SSL_CTX* context = m_options.clientCertificate ? CreateClientCertContext(&report)
                                                     : CreateSSLContext(&report);
      // What the options ask for must have loaded (the box said why not);
      // anything else was only a warning.
      if (m_options.verifyPeer && !report.trustedRootsLoaded)
      {
         std::fprintf(stderr, "tidewell-cli: --verify-peer needs the authorities of ./root.pem; "
                              "not connecting\n");
         m_exitCode = 4;
      }
      else if (m_options.clientCertificate && !report.clientCertificateLoaded)
      {
         std::fprintf(stderr, "tidewell-cli: --client-cert needs the certificate and key of "
                              "./client.pem; not connecting\n");
         m_exitCode = 4;
      }
      else
      {
         CCliSession session(m_options);
         m_pMainWnd = &session;
         session.Start(context);
         m_exitCode = QCoreApplication::exec();
         m_pMainWnd = nullptr;
      }
      SSL_CTX_free(context);
      return FALSE;
   }

   int ExitInstance() override { return m_exitCode; }

private:
   Options m_options;
   int m_exitCode = 0;
};

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): terminate, never unwind past a live socket thread
int main(int argc, char* argv[])
{
   Options options;
   CLI::App parser("Sends each line of standard input to a Tidewell echo server over TLS and "
                   "prints each echoed line.",
                   "tidewell-cli");
   parser.footer("Exit codes: 0 after a clean session (every line echoed), --help; 1 when a "
                 "line was too long to send; 2 for a bad command line or when it cannot "
                 "connect; 3 when the connection ended before the session asked for its end (a "
                 "failed TLS handshake, or the server closed it); 4 when ./root.pem (with "
                 "--verify-peer) or ./client.pem (with --client-cert) does not load.");
   parser.add_option("HOST", options.host, "server host name or dotted address")->required();
   parser.add_option("PORT", options.port, "server TCP port")
       ->required()
       ->check(CLI::Range(1, 65535));
   parser.add_flag("--client-cert", options.clientCertificate,
                   "present ./client.pem (key pass phrase from TIDEWELL_PASS_PHRASE)");
   parser.add_flag("--verify-peer", options.verifyPeer,
                   "verify the server against ./root.pem and HOST against its names "
                   "(subjectAltName DNS and IP entries, common name)");
   if (const std::optional<int> exitCode = Velmora::CommandLine::ParseAndReport(parser, argc, argv))
   {
      return *exitCode;
   }

   SetMessageBoxHandler(
       [](const std::string& text, const std::string& caption, UINT)
       {
          std::fprintf(stderr, "tidewell-cli: %s: %s\n", caption.c_str(), text.c_str());
          return IDOK;
       });
   QCoreApplication application(argc, argv);
   CCliApp app(options);
   return AfxWinMain();
}
