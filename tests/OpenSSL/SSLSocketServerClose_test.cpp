// How TLS connections of the SSL socket server end: a peer's close_notify is
// answered with the server's own once the data due to the peer has gone, and
// every close the server starts on an established connection sends
// close_notify before the end of the stream, so the peer can tell it from a
// truncation.

#include <OpenSSL/SSLSocketServer.h>

#include <Platform/IO/OverlappedSocket.h>
#include <tests/OpenSSL/support/SSLServerFixture.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{

using namespace Velmora::Test;

// What the client reads next: "close_notify" (the server's alert), "eof"
// (the end of the stream without it), "reset", or the data that came.
std::string NextFromServer(Client& client)
{
   char chunk[256];
   ERR_clear_error();
   const int n = SSL_read(client.Handle(), chunk, sizeof chunk);
   if (n > 0)
   {
      return std::string(chunk, static_cast<std::size_t>(n));
   }
   const int error = SSL_get_error(client.Handle(), n);
   ERR_clear_error();
   if (error == SSL_ERROR_ZERO_RETURN)
   {
      return "close_notify";
   }
   return errno == ECONNRESET ? "reset" : "eof";
}

// What the raw socket reads after the alert: "fin" for the end of the stream.
std::string StreamEnd(Client& client)
{
   char byte = 0;
   const int n = Velmora::Platform::Receive(client.Socket().GetSocket(), &byte, 1);
   return n == 0 ? "fin" : n > 0 ? "data" : "error";
}

class SSLSocketServerClose : public SSLSocketServer
{
protected:
   static constexpr int kVersions[] = {TLS1_2_VERSION, TLS1_3_VERSION};

   // Waits (bounded) until no connection has a write outstanding.
   bool WaitUntilNothingIsOnItsWay()
   {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;)
      {
         bool idle = true;
         m_sockets.ForEachInUse([&](Velmora::Socket::CAsyncSocket* socket)
                                { idle = idle && socket->GetOutstandingWrites() == 0; });
         if (idle)
         {
            return true;
         }
         if (std::chrono::steady_clock::now() > deadline)
         {
            return false;
         }
         std::this_thread::yield();
      }
   }

   static SSL_CTX* ContextFor(int version)
   {
      SSL_CTX* context = MakeClientContext(false, version);
      SSL_CTX_set_min_proto_version(context, version);
      return context;
   }
};

TEST_F(SSLSocketServerClose, APeersCloseNotifyIsAnsweredOnceTheEchoDueHasGone)
{
   int connections = 0;
   for (const int version : kVersions)
   {
      SCOPED_TRACE(version);
      SSL_CTX* context = ContextFor(version);
      {
         Client client(context, open->GetListeningPort());
         ASSERT_TRUE(client.Connect());
         ++connections;
         // The alert follows the data at once: the echo is still due.
         ASSERT_TRUE(client.Write("echo me"));
         EXPECT_EQ(SSL_shutdown(client.Handle()), 0) << "the client's close_notify is sent";
         EXPECT_EQ(client.Read(7), "echo me");
         EXPECT_EQ(NextFromServer(client), "close_notify");
         EXPECT_EQ(SSL_shutdown(client.Handle()), 1) << "both alerts have crossed";
         EXPECT_EQ(StreamEnd(client), "fin");
         // Ended by the server, not by the client's going.
         EXPECT_TRUE(AllReleased(*open, connections));
      }
      SSL_CTX_free(context);
   }
   EXPECT_EQ(JoinErrors(*open), "");
}

TEST_F(SSLSocketServerClose, TheServersCloseAfterTheClientsEndOfStreamCarriesCloseNotify)
{
   int connections = 0;
   for (const int version : kVersions)
   {
      SCOPED_TRACE(version);
      SSL_CTX* context = ContextFor(version);
      {
         Client client(context, open->GetListeningPort());
         ASSERT_TRUE(client.Connect());
         ++connections;
         ASSERT_TRUE(client.Write("half"));
         EXPECT_EQ(client.Read(4), "half");
         // The client ends its stream without an alert of its own.
         Velmora::Platform::ShutdownSocket(client.Socket().GetSocket(),
                                           Velmora::Platform::kShutdownSend);
         EXPECT_EQ(NextFromServer(client), "close_notify");
         EXPECT_EQ(StreamEnd(client), "fin");
         EXPECT_TRUE(AllReleased(*open, connections));
      }
      SSL_CTX_free(context);
   }
   EXPECT_EQ(JoinErrors(*open), "");
}

TEST_F(SSLSocketServerClose, ShutdownSendsCloseNotifyToEveryIdleConnection)
{
   SSL_CTX* context12 = ContextFor(TLS1_2_VERSION);
   SSL_CTX* context13 = ContextFor(TLS1_3_VERSION);
   {
      Client first(context12, open->GetListeningPort());
      Client second(context13, open->GetListeningPort());
      for (Client* client : {&first, &second})
      {
         ASSERT_TRUE(client->Connect());
         ASSERT_TRUE(client->Write("idle"));
         EXPECT_EQ(client->Read(4), "idle");
      }
      // The client may read an echo before the server has seen its send
      // complete; a connection with a send on its way gets no alert.
      ASSERT_TRUE(WaitUntilNothingIsOnItsWay());
      // One of two servers on the allocator shuts down: every connection
      // of it ends.
      strict->WaitForShutdownToComplete();
      for (Client* client : {&first, &second})
      {
         EXPECT_EQ(NextFromServer(*client), "close_notify");
         EXPECT_EQ(StreamEnd(*client), "fin");
      }
      EXPECT_TRUE(AllReleased(*open, 2));
   }
   SSL_CTX_free(context13);
   SSL_CTX_free(context12);
}

TEST_F(SSLSocketServerClose, AConnectionWhoseHandshakeNeverFinishedGetsNoAlert)
{
   // A client that connects and says nothing is reset at shutdown, as
   // before: there is no TLS connection to close.
   Velmora::Socket::CSocket silent(Velmora::Platform::CreateStreamSocket());
   silent.Connect(Velmora::Socket::InternetAddress(Loopback(), open->GetListeningPort()));
   silent.SetReadTimeout(10000);
   ASSERT_TRUE(open->signal.WaitFor([&] { return open->established == 1; }));
   open->WaitForShutdownToComplete();
   char byte = 0;
   EXPECT_LT(Velmora::Platform::Receive(silent.GetSocket(), &byte, 1), 0) << "reset";
   EXPECT_TRUE(AllReleased(*open, 1));
}

} // namespace
