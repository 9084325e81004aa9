// kelvane as a TLS echo server program: peers written with Python's ssl
// module (tls_echo_peer.py), certificates, shutdown with connections open,
// start-up failures, quiet trace and the pass-phrase file.

#include <tests/server/support/ProgramTestSupport.h>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;

TEST_F(ProgramsTest, PythonPeersAreEchoedOnTheFirstPortAndWithACertificateOnTheSecond)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   const std::string first = std::to_string(server.ports[0]);
   const std::string second = std::to_string(server.ports[1]);

   EXPECT_EQ(Peer({"echo", first, "nocert", Hex(Framed("hello"))}), "ok");
   EXPECT_EQ(Peer({"echo", second, "cert", Hex(Framed("certified") + Framed(""))}), "ok");
   const std::string anonymous = Peer({"echo", second, "nocert", Hex(Framed("nobody"))});
   EXPECT_TRUE(anonymous.starts_with("failed") || anonymous == "mismatch ") << anonymous;
   EXPECT_TRUE(server.process->WaitForOutput(
       ": OnError - CAsyncSocketConnectionManager::HandleOperation() - Exception: "));

   // 1021 payload bytes are refused with exactly the refusal text.
   EXPECT_EQ(Peer({"reply", first, Hex(Framed(std::string(1021, 'x')))}),
             "reply " + Hex("Too much data! Go away!\r\n"));
   EXPECT_TRUE(server.process->WaitForOutput(": Too much data!\n"));

   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   EXPECT_EQ(output.find("this: ", output.find(": Buffers:\r\n")), std::string::npos) << output;
}

TEST_F(ProgramsTest, ShutdownEndsTheConnectionsOfBothPortsAndLeavesNothingOver)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   ChildProcess peer({"/usr/bin/python3", VELMORA_TLS_PEER, directory.string(), "hold",
                      std::to_string(server.ports[0]), std::to_string(server.ports[1])});
   ASSERT_TRUE(peer.WaitForOutput("ready\n", 0, 30s)) << peer.Output();

   EXPECT_EQ(ShutDown(server), 0);
   EXPECT_TRUE(peer.WaitForOutput("closed\n", 0, 30s)) << peer.Output();
   EXPECT_EQ(peer.WaitForExit(), 0);

   const std::string& output = server.process->Output();
   const auto buffers = output.find(": Buffers:\r\n");
   const auto sockets = output.find(": Sockets:\r\n");
   ASSERT_NE(buffers, std::string::npos) << output;
   ASSERT_NE(sockets, std::string::npos) << output;
   // Nothing listed under either heading: no object's description follows.
   EXPECT_EQ(output.find("this: ", buffers), std::string::npos) << output;
   EXPECT_EQ(output.find("OnSecureSocketReleased", sockets), std::string::npos) << output;
}

TEST_F(ProgramsTest, AMissingServerCertificateIsAnUnexpectedExceptionAndExitCodeZero)
{
   fs::remove(directory / "server.pem");
   Server server = StartServer();
   EXPECT_EQ(server.process->WaitForExit(), 0);
   const std::string& output = server.process->Output();
   EXPECT_NE(output.find(": Unexpected exception\n"), std::string::npos) << output;
   EXPECT_EQ(output.find(kAccepting), std::string::npos) << output;
   EXPECT_EQ(output.find("Buffers:"), std::string::npos) << output;
}

TEST_F(ProgramsTest, ATakenSecondPortIsReportedAndTheServerEndsInOrderWithExitCodeZero)
{
   // Held here, so the server's second listener cannot bind it while its
   // first already accepts.
   Socket::CSocket taken(Platform::CreateStreamSocket());
   taken.Bind(Socket::InternetAddress(0, 0));
   taken.Listen(5);
   Platform::SocketAddressIPv4 bound;
   std::uint32_t length = sizeof bound;
   taken.GetSockName(&bound, &length);
   const std::uint16_t port = Platform::HostToNetworkShort(bound.port);

   Server server = StartServer({"--ports", "0," + std::to_string(port)});
   EXPECT_EQ(server.process->WaitForExit(), 0);
   const std::string& output = server.process->Output();
   EXPECT_NE(output.find(": Exception: CSocket::Bind() - "), std::string::npos) << output;
   EXPECT_EQ(output.find(kAccepting), std::string::npos) << output;
   // Unwound without the statistics, the pools' threads ended first.
   EXPECT_EQ(output.find("Buffers:"), std::string::npos) << output;
   EXPECT_NE(output.find("OnThreadDestroyed"), std::string::npos) << output;
}

TEST_F(ProgramsTest, QuietKeepsTheStartAndEndButNoConnectionChatter)
{
   Server server = StartServer({"--quiet"});
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(Peer({"echo", std::to_string(server.ports[0]), "nocert", Hex(Framed("hush"))}), "ok");
   EXPECT_EQ(ShutDown(server), 0);
   const std::string& output = server.process->Output();
   for (const char* chatter : {"OnThread", "OnBuffer", "OnSocket", "New buffer", "Message size",
                               "OnSecureConnectionEstablished", "68 75 73 68"})
   {
      EXPECT_EQ(output.find(chatter), std::string::npos) << chatter << "\n" << output;
   }
   EXPECT_NE(output.find(": Buffers:\r\n"), std::string::npos) << output;
   EXPECT_NE(output.find(": Sockets:\r\n"), std::string::npos) << output;
}

TEST_F(ProgramsTest, APassPhraseFileUnlocksTheKeyAndAWrongOneStopsTheStart)
{
   const fs::path phrase = directory / "phrase";
   std::ofstream(phrase) << "mossgate\n";
   Server server = StartServer({"--pass-phrase-file", phrase.string()});
   ASSERT_TRUE(WaitUntilControllable(server));
   EXPECT_EQ(ShutDown(server), 0);
   EXPECT_EQ(server.process->Output().find("mossgate"), std::string::npos);

   std::ofstream(phrase) << "not the phrase\n";
   Server wrong = StartServer({"--pass-phrase-file", phrase.string()});
   EXPECT_EQ(wrong.process->WaitForExit(), 0);
   EXPECT_NE(wrong.process->Output().find(": Unexpected exception\n"), std::string::npos)
       << wrong.process->Output();
   EXPECT_EQ(wrong.process->Output().find("not the phrase"), std::string::npos);

   Server missing = StartServer({"--pass-phrase-file", (directory / "absent").string()});
   EXPECT_EQ(missing.process->WaitForExit(), 0);
   EXPECT_NE(missing.process->Output().find(": Exception: LoadPassPhraseFile() - "),
             std::string::npos)
       << missing.process->Output();
}

} // namespace
