// The echo server's connections over real loopback TLS: client certificates
// on the second port, a refusal behind earlier echoes, shutdown with both
// ports open, assembly failures and destruction while accepting.

#include <tests/server/support/EchoServerTestSupport.h>

#include <Win32/TraceLimit.h>

namespace
{

using namespace Velmora::Kelvane::EchoFixture;

TEST_F(EchoServerTest, TheSecondPortEchoesOnlyForAClientWithACertificate)
{
   {
      Client anonymous(assembly.Port2(), false);
      // With TLS 1.3 the client may finish its side before the server has
      // looked at its (missing) certificate; either way nothing comes back.
      if (anonymous.Handshake())
      {
         anonymous.Send(Framed("hello"));
         std::string reply;
         EXPECT_TRUE(anonymous.ReceiveToEnd(reply));
         EXPECT_EQ(reply, "");
      }
   }
   ASSERT_TRUE(
       trace.WaitForLineStartingWith(L"OnError - CAsyncSocketConnectionManager::HandleOperation() "
                                     L"- Exception: "));
   EXPECT_EQ(trace.Count(L"New buffer"), 0);

   Client certified(assembly.Port2(), true);
   ASSERT_TRUE(certified.Handshake());
   ASSERT_TRUE(certified.Send(Framed("certified")));
   EXPECT_EQ(certified.Receive(13), Framed("certified"));
}

TEST_F(EchoServerTest, ARefusalWaitsForTheEchoesOfEveryEarlierMessage)
{
   // Many messages and then an oversized one in one record: the workers are
   // usually still echoing when the refusal is due, and it must follow them.
   std::string record;
   std::string echoes;
   for (int i = 0; i < 40; ++i)
   {
      const std::string message = Framed("message " + std::to_string(i));
      record += message;
      echoes += message;
   }
   record += Header(1021);
   for (int attempt = 0; attempt < 10; ++attempt)
   {
      SCOPED_TRACE(attempt);
      Client client(assembly.Port1(), false);
      ASSERT_TRUE(client.Handshake());
      ASSERT_TRUE(client.Send(record));
      std::string reply;
      EXPECT_TRUE(client.ReceiveToEnd(reply));
      EXPECT_EQ(reply, echoes + kRefusal);
   }
   // Traced a few times a second, the rest counted (Win32/TraceLimit.h).
   Velmora::Win32::FlushTraceLimits();
   int told = trace.Count(L"Too much data!");
   EXPECT_GE(told, 5);
   for (const std::wstring& line : trace.Lines())
   {
      told += line.starts_with(L"... and ") ? std::stoi(line.substr(8)) : 0;
   }
   EXPECT_EQ(told, 10);
   // How many refusals had to wait and were written by a worker (their dump
   // is traced); here usually all. The framing cases write theirs at once.
   int waited = 0;
   for (const std::wstring& line : trace.Lines())
   {
      waited += line.starts_with(L"54 6F 6F 20 6D 75 63 68") ? 1 : 0;
   }
   RecordProperty("RefusalsWrittenByAWorker", waited);
}

TEST_F(EchoServerTest, TheFirstServersShutdownClosesTheConnectionsOfBothPorts)
{
   Client first(assembly.Port1(), false);
   Client second(assembly.Port2(), true);
   for (Client* client : {&first, &second})
   {
      ASSERT_TRUE(client->Handshake());
      ASSERT_TRUE(client->Send(Framed("open")));
      ASSERT_EQ(client->Receive(8), Framed("open"));
   }

   assembly.server1.WaitForShutdownToComplete();
   // Before the second server's own step, both connections are gone.
   for (Client* client : {&first, &second})
   {
      std::string rest;
      EXPECT_TRUE(client->ReceiveToEnd(rest));
      EXPECT_EQ(rest, "");
   }
   assembly.ShutDown();
   EXPECT_EQ(assembly.bufferAllocator.DebugString(), L"");
   EXPECT_EQ(assembly.socketAllocator.DebugString(), L"");
}

TEST_F(EchoServerTest, MessageAssemblyFailuresHaveTheirTexts)
{
   Socket::CBufferAllocator allocator(1024, 10);
   Kelvane::CSocketServer::PerConnectionData data(allocator);
   EXPECT_FALSE(data.HasBuffer());
   const std::uint8_t byte = 1;
   try
   {
      data.AddData(&byte, 1);
      ADD_FAILURE() << "no exception";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CSocketServer::PerConnectionData::AddData()");
      EXPECT_EQ(e.Message(), L"Unexpected: buffer is null");
   }
   data.NewBuffer();
   data.AddData(&byte, 1);
   EXPECT_EQ(data.m_pBuffer->GetSequenceNumber(), 0u);
   try
   {
      data.NewBuffer();
      ADD_FAILURE() << "no exception";
   }
   catch (const Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), L"CSocketServer::PerConnectionData::NewBuffer()");
      EXPECT_EQ(e.Message(), L"Unexpected: buffer not null");
   }
   Socket::CBuffer* message = data.DetachBuffer();
   EXPECT_EQ(message->GetUsed(), 1u);
   message->Release();
   data.NewBuffer();
   EXPECT_EQ(data.m_pBuffer->GetSequenceNumber(), 1u);
   // The destruction of `data` gives the partly assembled buffer back.
}

// A server whose start-up failed after its accept thread started is
// destroyed without the shutdown steps (the program's own unwinding stops
// the pools first); its destruction must still end the accept thread, which
// would otherwise run on into the parts already destroyed.
TEST(EchoServerDestruction, AnAcceptingServerStopsItsAcceptThreadWhenDestroyed)
{
   TraceRecorder trace;
   Win32::SetLogFileName("/dev/null");
   Win32::CNamedIndex slotRegistry;
   Socket::CIOPool ioPool(4);
   ioPool.Start();
   Win32::CSharedCriticalSection lockPool(47, 37);
   Kelvane::CThreadPool threadPool(lockPool, slotRegistry, 5, 5, 20, 5, 5000, 100, 10000);
   threadPool.Start();
   const auto baseSlots = static_cast<std::uint32_t>(slotRegistry.Lock());
   OpenSSL::CUsesOpenSSL usesOpenSSL(true);
   OpenSSL::CSSLContext context(ServerContextFromTestCertificates());
   Socket::CAsyncSocketAllocator socketAllocator(lockPool, 10, baseSlots, true);
   Socket::CBufferAllocator bufferAllocator(1024, 10);
   std::uint16_t port = 0;
   {
      Kelvane::CSocketServer server(threadPool, 1024, context, false, 0, 0, ioPool, socketAllocator,
                                    bufferAllocator, 50);
      server.Start();
      server.StartAcceptingConnections();
      port = server.GetListeningPort();
      ASSERT_NE(port, 0);
   }
   // The listening socket went with the server.
   Socket::CSocket probe(Platform::CreateStreamSocket());
   EXPECT_THROW(probe.Connect(Socket::InternetAddress(Loopback(), port)),
                Socket::CSocket::Exception);
   threadPool.WaitForShutdownToComplete(15000, true);
   ioPool.Stop();
   EXPECT_EQ(socketAllocator.DebugString(), L"");
}

} // namespace
