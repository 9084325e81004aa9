/*
 * Checks an asynchronous client socket end to end over loopback, with a Qt TCP server as the far
 * side. The suite creates the Qt and application objects once, because the socket's notifications
 * arrive through the event loop of the test's thread. The test connects, writes 24 MiB while the
 * peer reads nothing, then drains the peer and compares sampled bytes with the pattern written.
 */
#include <client/AsyncSocketEx.h>

#include <client/Afx/WinApp.h>

#include <tests/client/support/TestSupport.h>

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

// The socket with its connect hook observed; used on the test's thread,
// whose event loop delivers its notifications.
class CObservedSocket : public CAsyncSocketEx
{
public:
   bool connected = false;

protected:
   void OnConnect(int error) override
   {
      // The base handler runs first, so a wait that sees `connected` also knows that the socket's
      // own handling of the event is over.
      CAsyncSocketEx::OnConnect(error);
      connected = error == 0;
   }
};

class AsyncSocketExTest : public ::testing::Test
{
protected:
   static void SetUpTestSuite()
   {
      s_qt = new QCoreApplication(s_argc, s_argv);
      s_app = new CWinApp;
   }
   static void TearDownTestSuite()
   {
      delete s_app;
      delete s_qt;
   }

   // QCoreApplication keeps referring to argc and argv for its whole life, so they are statics and
   // not locals of SetUpTestSuite.
   static int s_argc;
   static char s_name[];
   static char* s_argv[];
   static QCoreApplication* s_qt;
   static CWinApp* s_app;
};

int AsyncSocketExTest::s_argc = 1;
char AsyncSocketExTest::s_name[] = "async_socket_ex";
char* AsyncSocketExTest::s_argv[] = {s_name, nullptr};
QCoreApplication* AsyncSocketExTest::s_qt = nullptr;
CWinApp* AsyncSocketExTest::s_app = nullptr;

TEST_F(AsyncSocketExTest, OutputWhileTheSendBufferIsBusyWaitsAndGoesOutInOrder)
{
   QTcpServer server;
   server.setProxy(QNetworkProxy::NoProxy);
   ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

   CObservedSocket socket;
   ASSERT_TRUE(socket.Create(0, 1, 63, nullptr));
   ASSERT_FALSE(socket.Connect("127.0.0.1", server.serverPort()));
   ASSERT_EQ(GetLastError(), WSAEWOULDBLOCK);
   ASSERT_TRUE(
       TidewellTest::WaitFor([&] { return socket.connected && server.hasPendingConnections(); }));
   std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

   // Far more than the kernel buffers between the two hold while the peer
   // reads nothing: most of it has to wait behind the busy send buffer.
   constexpr int kBlocks = 24 * 1024;
   std::vector<unsigned char> block(1024);
   for (int i = 0; i < kBlocks; ++i)
   {
      for (std::size_t j = 0; j < block.size(); ++j)
      {
         // Byte j of block i is (i * 31 + j) mod 256: block 1 starts at 31, block 9 at 279 - 256 =
         // 23. Neighbouring blocks thus differ, and a swapped or lost one shows.
         block[j] = static_cast<unsigned char>(i * 31 + j);
      }
      socket.WriteData(block.data(), static_cast<int>(block.size()));
   }

   QByteArray received;
   ASSERT_TRUE(TidewellTest::WaitFor(
       [&]
       {
          received += peer->readAll();
          return received.size() >= kBlocks * 1024;
       },
       60000))
       << received.size() << " of " << kBlocks * 1024 << " bytes";
   ASSERT_EQ(received.size(), kBlocks * 1024);
   for (int i = 0; i < kBlocks; ++i)
   {
      // Steps of 97 sample 11 bytes per block, at offsets 0 to 970.
      for (int j = 0; j < 1024; j += 97)
      {
         ASSERT_EQ(static_cast<unsigned char>(received[i * 1024 + j]),
                   static_cast<unsigned char>(i * 31 + j))
             << "block " << i;
      }
   }
}

} // namespace
