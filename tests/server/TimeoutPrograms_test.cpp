// kelvane's --handshake-timeout and --idle-timeout: how they parse, and the
// program resetting a silent connection after the handshake time-out, or
// leaving it open with the time-out off, and still ending with nothing left
// over.

#include <server/Options.h>

#include <tests/server/support/ParseOptions.h>
#include <tests/server/support/ProgramTestSupport.h>
#include <tests/server/support/StalledClient.h>

namespace
{

using namespace Velmora::Kelvane;
using Velmora::Kelvane::OptionsFixture::Parse;
using namespace Velmora::Kelvane::ProgramFixture;
using Velmora::Kelvane::TimeoutFixture::Stall;
using Velmora::Kelvane::TimeoutFixture::StalledClient;

// Each row goes through Parse, which puts the program's name in front. A row that leaves an option
// out checks its default: "--idle-timeout 86400" alone must still give a handshake time-out of 30.
TEST(TimeoutOptions, SecondsParseAndAnythingButANonNegativeNumberIsAUsageError)
{
   struct Row
   {
      std::vector<std::string> arguments;
      bool run;
      std::uint32_t handshake;
      std::uint32_t idle;
   };
   // In rows with run false the two numbers are only placeholders; the loop compares them for
   // accepted rows alone.
   const Row rows[] = {
       {{}, true, 30, 0},
       {{"--handshake-timeout", "5", "--idle-timeout", "7"}, true, 5, 7},
       {{"--handshake-timeout=0"}, true, 0, 0},
       {{"--idle-timeout", "86400"}, true, 30, 86400},
       {{"--handshake-timeout", "-1"}, false, 0, 0},
       {{"--idle-timeout", "soon"}, false, 0, 0},
       {{"--handshake-timeout", "1.5"}, false, 0, 0},
       {{"--idle-timeout"}, false, 0, 0},
   };
   for (const Row& row : rows)
   {
      std::string line;
      for (const std::string& argument : row.arguments)
      {
         line += argument + " ";
      }
      SCOPED_TRACE(line);
      const CParsedCommandLine parsed = Parse(row.arguments);
      EXPECT_EQ(parsed.run, row.run);
      if (row.run)
      {
         EXPECT_EQ(parsed.options.handshakeTimeout, row.handshake);
         EXPECT_EQ(parsed.options.idleTimeout, row.idle);
      }
      else
      {
         EXPECT_EQ(parsed.exitCode, 2);
         EXPECT_FALSE(parsed.error.empty());
      }
   }
}

// The defaults shown here must agree with the first row of the table above, 30 and 0.
TEST(TimeoutOptions, HelpNamesBothWithTheirDefaults)
{
   const CParsedCommandLine parsed = Parse({"--help"});
   EXPECT_FALSE(parsed.run);
   EXPECT_NE(parsed.text.find("--handshake-timeout UINT=30"), std::string::npos) << parsed.text;
   EXPECT_NE(parsed.text.find("--idle-timeout UINT=0"), std::string::npos) << parsed.text;
}

// Each row starts its own server and leaves one stalled client on each port, so both listeners are
// covered.
TEST_F(ProgramsTest, ASilentConnectionIsResetAfterTheHandshakeTimeOutOnlyWhileItIsOn)
{
   struct Row
   {
      const char* seconds;
      bool reset;
   };
   for (const Row row : {Row{"1", true}, Row{"0", false}})
   {
      SCOPED_TRACE(std::string("--handshake-timeout ") + row.seconds);
      Server server = StartServer({"--handshake-timeout", row.seconds});
      // This also fills server.ports, which are 0 until then, so the clients can only be made
      // after it.
      ASSERT_TRUE(WaitUntilControllable(server));
      StalledClient silent(server.ports[0], Stall::Silent);
      StalledClient hello(server.ports[1], Stall::WholeHello);
      ASSERT_TRUE(silent.Ready() && hello.Ready());
      const std::string line = ": Handshake time-out - ";

      if (row.reset)
      {
         EXPECT_TRUE(silent.WaitForEnd(20s).has_value());
         EXPECT_TRUE(hello.WaitForEnd(20s).has_value());
         // The peer and the line end tie each match to one connection; the bare prefix would let
         // one trace line satisfy both checks.
         EXPECT_TRUE(server.process->WaitForOutput(line + silent.Peer() + "\n"));
         EXPECT_TRUE(server.process->WaitForOutput(line + hello.Peer() + "\n"));
      }
      else
      {
         // Well past the time-out the other row used.
         EXPECT_FALSE(silent.WaitForEnd(2500ms).has_value());
         // The wait above has already used up the 2.5 s, so this one only looks at the present
         // state.
         EXPECT_FALSE(hello.WaitForEnd(0ms).has_value());
      }

      // Both clients are still in scope here, so with the time-out off the server has to end
      // despite them. ShutDown also reads the output to its end, without which the checks for
      // absent text below would prove nothing.
      EXPECT_EQ(ShutDown(server), 0);
      const std::string& output = server.process->Output();
      EXPECT_EQ(output.find(line) != std::string::npos, row.reset) << output;
      const auto buffers = output.find(": Buffers:\r\n");
      const auto sockets = output.find(": Sockets:\r\n");
      // A find that starts at npos finds nothing, so a missing heading would let the two last
      // checks pass unnoticed; hence ASSERT.
      ASSERT_NE(buffers, std::string::npos) << output;
      ASSERT_NE(sockets, std::string::npos) << output;
      // The search runs from the heading to the end of the output, so the same text traced earlier
      // does not count.
      EXPECT_EQ(output.find("this: ", buffers), std::string::npos) << output;
      EXPECT_EQ(output.find("OnSecureSocketReleased", sockets), std::string::npos) << output;
   }
}

} // namespace
