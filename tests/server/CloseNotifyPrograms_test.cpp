// How kelvane ends TLS connections, seen by a peer written with Python's
// ssl module over TLS 1.2 and 1.3: a client's close_notify is answered with
// the server's and the connection ends; a client's bare end of stream and a
// refused message get the server's close_notify before its end of stream,
// and so does an idle connection that times out. Either way the connection
// no longer counts as open.

#include <tests/server/support/ProgramTestSupport.h>

#include <cstdlib>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;

class CloseNotifyProgramsTest : public ProgramsTest
{
protected:
   CloseNotifyProgramsTest()
   {
      // The server's statistics socket lives here.
      ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
   }

   ~CloseNotifyProgramsTest() override { ::unsetenv("XDG_RUNTIME_DIR"); }

   // Waits (bounded) until `kelvanectl stats` shows `open` connections open
   // on `port`; the release of a closed connection ends a little after its
   // peer has seen the end.
   bool WaitUntilOpen(const Server& server, std::uint16_t port, int open)
   {
      const std::string line =
          "port" + std::to_string(port) + "_connections_open " + std::to_string(open) + "\n";
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (Control(server, "stats").output.find(line) == std::string::npos)
      {
         if (std::chrono::steady_clock::now() > deadline)
         {
            return false;
         }
         std::this_thread::sleep_for(20ms);
      }
      return true;
   }
};

TEST_F(CloseNotifyProgramsTest, EveryEndOfAnEstablishedConnectionCarriesCloseNotify)
{
   Server server = StartServer();
   ASSERT_TRUE(WaitUntilControllable(server));
   const std::string port = std::to_string(server.ports[0]);

   for (const char* version : {"1.2", "1.3"})
   {
      for (const char* how : {"notify", "fin", "refused"})
      {
         SCOPED_TRACE(std::string(version) + " " + how);
         EXPECT_EQ(Peer({"close", port, version, how}), "ok");
         EXPECT_TRUE(WaitUntilOpen(server, server.ports[0], 0));
      }
   }

   EXPECT_EQ(ShutDown(server), 0);
}

TEST_F(CloseNotifyProgramsTest, AnIdleTimeOutSendsCloseNotifyBeforeTheEnd)
{
   Server server = StartServer({"--idle-timeout", "1"});
   ASSERT_TRUE(WaitUntilControllable(server));
   for (const char* version : {"1.2", "1.3"})
   {
      SCOPED_TRACE(version);
      EXPECT_EQ(Peer({"close", std::to_string(server.ports[0]), version, "idle"}), "ok");
   }
   EXPECT_TRUE(WaitUntilOpen(server, server.ports[0], 0));
   EXPECT_EQ(ShutDown(server), 0);
}

} // namespace
