// tls-echo as a program over real loopback sockets and real TLS: a peer
// written with Python's ssl module checks the echo byte for byte, the load
// generator drives many connections with messages in flight (and, without
// TLS, stops at once with the reason), and SIGTERM ends the server in order
// with nothing left over.

#include <tests/server/support/ProgramTestSupport.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;

// One tls-echo with the given buffer size, on a free port, serving the
// demonstration certificates: by default two engines on the port, each with
// one I/O thread.
class TlsEchoProgram
{
public:
   explicit TlsEchoProgram(std::uint32_t bufferSize, std::uint32_t engines = 2,
                           std::uint32_t threads = 1)
       : m_log(fs::temp_directory_path() / (UniqueName("velmora-tls-echo") + ".log")),
         m_process(std::make_unique<ChildProcess>(std::vector<std::string>{
             (BinaryDirectory() / "tls-echo").string(), "--port", "0", "--engines",
             std::to_string(engines), "--threads", std::to_string(threads), "--buffer-size",
             std::to_string(bufferSize), "--cert", std::string(VELMORA_TEST_CERTS) + "/server.pem",
             "--log-file", m_log.string()}))
   {
      const auto at = m_process->WaitForOutput("port ", 0, 30s);
      const auto end = at ? m_process->WaitForOutput("\n", *at, 30s) : std::nullopt;
      if (end)
      {
         m_port = std::stoi(m_process->Output().substr(*at + 5, *end - *at - 5));
      }
   }

   ~TlsEchoProgram()
   {
      std::error_code ignored;
      fs::remove(m_log, ignored);
   }

   TlsEchoProgram(const TlsEchoProgram&) = delete;
   TlsEchoProgram& operator=(const TlsEchoProgram&) = delete;

   int Port() const { return m_port; }
   ChildProcess& Process() { return *m_process; }

   // SIGTERM, then the exit code (nothing when it did not end in time).
   std::optional<int> Stop()
   {
      m_process->Signal(SIGTERM);
      return m_process->WaitForExit(60s);
   }

private:
   fs::path m_log;
   std::unique_ptr<ChildProcess> m_process;
   int m_port = 0;
};

std::string Client(const std::vector<std::string>& arguments)
{
   std::vector<std::string> command{"/usr/bin/python3", VELMORA_TLS_ECHO_CLIENT,
                                    VELMORA_TEST_CERTS};
   command.insert(command.end(), arguments.begin(), arguments.end());
   ChildProcess client(command);
   client.WaitForExit(120s);
   std::string output = client.Output();
   while (!output.empty() && output.back() == '\n')
   {
      output.pop_back();
   }
   return output;
}

// Nothing listed under "Buffers:" or "Sockets:" in the shutdown trace.
void ExpectNothingLeftOver(const std::string& output)
{
   const auto buffers = output.find(": Buffers:\r\n");
   const auto sockets = output.find(": Sockets:\r\n");
   ASSERT_NE(buffers, std::string::npos) << output;
   ASSERT_NE(sockets, std::string::npos) << output;
   EXPECT_EQ(output.find("this: ", buffers), std::string::npos) << output;
}

struct StreamCase
{
   std::uint32_t bufferSize;
   std::uint32_t bytes;
   std::uint32_t chunk;
};

class TlsEchoStreamTest : public ::testing::TestWithParam<StreamCase>
{
};

// Sizes around the buffer size and the 16 KiB record size, one-byte writes
// (a record per byte) and a stream far longer than any buffer; each ends
// with the client's half-close, after which the whole echo must still
// arrive before the server's close.
TEST_P(TlsEchoStreamTest, EchoesEveryByteInOrderAndClosesAfterTheClientsHalfClose)
{
   const StreamCase& c = GetParam();
   TlsEchoProgram server(c.bufferSize);
   ASSERT_NE(server.Port(), 0) << server.Process().Output();

   EXPECT_EQ(Client({"stream", std::to_string(server.Port()), std::to_string(c.bytes),
                     std::to_string(c.chunk)}),
             "ok");

   EXPECT_EQ(server.Stop(), 0);
   ExpectNothingLeftOver(server.Process().Output());
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsEchoStreamTest,
                         ::testing::Values(StreamCase{1024, 1, 1}, StreamCase{1024, 3000, 1},
                                           StreamCase{1024, 1025, 1025},
                                           StreamCase{1024, 70000, 16384},
                                           StreamCase{16384, 16385, 16385},
                                           StreamCase{16384, 1000000, 65536},
                                           StreamCase{4096, 300000, 777}),
                         [](const ::testing::TestParamInfo<StreamCase>& named)
                         {
                            const StreamCase& c = named.param;
                            return "Buffer" + std::to_string(c.bufferSize) + "_Bytes" +
                                   std::to_string(c.bytes) + "_Chunk" + std::to_string(c.chunk);
                         });

struct Layout
{
   std::uint32_t engines;
   std::uint32_t threads;
};

class TlsEchoLayoutTest : public ::testing::TestWithParam<Layout>
{
};

// One engine with several threads (every connection on one completion
// queue), and several single-threaded engines sharing the port.
TEST_P(TlsEchoLayoutTest, ManyConnectionsWithMessagesInFlightAreEchoedExactly)
{
   TlsEchoProgram server(1024, GetParam().engines, GetParam().threads);
   ASSERT_NE(server.Port(), 0) << server.Process().Output();

   // echo-load checks every echoed byte against what it sent and exits 0
   // only when nothing differed and no connection failed.
   ChildProcess load({(BinaryDirectory() / "echo-load").string(), "--port",
                      std::to_string(server.Port()), "--tls", "1.3", "--ca",
                      std::string(VELMORA_TEST_CERTS) + "/root.pem", "-c", "32", "-k", "4", "-s",
                      "3000", "-d", "1", "-t", "2", "-q"});
   EXPECT_EQ(load.WaitForExit(120s), 0) << load.Output();
   EXPECT_NE(load.Output().find("mismatches=0 failures=0"), std::string::npos) << load.Output();

   EXPECT_EQ(server.Stop(), 0);
   ExpectNothingLeftOver(server.Process().Output());
}

INSTANTIATE_TEST_SUITE_P(Layouts, TlsEchoLayoutTest, ::testing::Values(Layout{1, 4}, Layout{3, 1}),
                         [](const ::testing::TestParamInfo<Layout>& row)
                         {
                            return std::to_string(row.param.engines) + "Engines" +
                                   std::to_string(row.param.threads) + "Threads";
                         });

TEST(TlsEchoProgramTest, APlainLoadStopsAtTheFirstConnectionTheServerClosesAndSaysWhy)
{
   TlsEchoProgram server(1024);
   ASSERT_NE(server.Port(), 0) << server.Process().Output();

   // Asked for ten minutes: only the early end lets it finish within the
   // wait, and with the reason named.
   ChildProcess load({(BinaryDirectory() / "echo-load").string(), "--port",
                      std::to_string(server.Port()), "-c", "4", "-d", "600", "-q"});
   EXPECT_EQ(load.WaitForExit(60s), 1) << load.Output();
   EXPECT_NE(load.Output().find("the server closed the connection before echoing anything (does "
                                "it expect TLS? try --tls 1.3)"),
             std::string::npos)
       << load.Output();
   EXPECT_NE(load.Output().find("at the first failed connection"), std::string::npos)
       << load.Output();

   EXPECT_EQ(server.Stop(), 0);
}

TEST(TlsEchoProgramTest, SigtermEndsAnOpenConnectionAndTheServerInOrder)
{
   TlsEchoProgram server(16384);
   ASSERT_NE(server.Port(), 0) << server.Process().Output();
   ChildProcess client({"/usr/bin/python3", VELMORA_TLS_ECHO_CLIENT, VELMORA_TEST_CERTS, "hold",
                        std::to_string(server.Port())});
   ASSERT_TRUE(client.WaitForOutput("ready\n", 0, 30s)) << client.Output();

   EXPECT_EQ(server.Stop(), 0);
   EXPECT_TRUE(client.WaitForOutput("closed\n", 0, 30s)) << client.Output();
   EXPECT_EQ(client.WaitForExit(), 0);
   const std::string& output = server.Process().Output();
   EXPECT_NE(output.find(": Received SIGTERM - shutting down\n"), std::string::npos) << output;
   ExpectNothingLeftOver(output);
}

TEST(TlsEchoProgramTest, ACertificateFileThatCannotBeReadEndsTheServerWithExitCodeOne)
{
   const Finished finished = RunToEnd({(BinaryDirectory() / "tls-echo").string(), "--port", "0",
                                       "--cert", "/nonexistent/server.pem", "--log", "/dev/null"});
   EXPECT_EQ(finished.exitCode, 1);
   EXPECT_NE(finished.output.find("cannot read the certificate from /nonexistent/server.pem"),
             std::string::npos)
       << finished.output;
}

} // namespace
