// The options this server adds for running several servers side by side and
// for benchmarking: --ports, --quiet, --pass-phrase-file, --backlog; and the quiet
// trace's choice of lines.

#include <server/Options.h>

#include <server/QuietTrace.h>

#include <Win32/Exception.h>

#include <tests/server/support/ParseOptions.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace Velmora::Kelvane;
using Velmora::Kelvane::OptionsFixture::Parse;

TEST(KelvaneOptions, DefaultsAreTheWellKnownPortsTheFullTraceAndNoPassPhraseFile)
{
   const CParsedCommandLine parsed = Parse({});
   ASSERT_TRUE(parsed.run);
   EXPECT_EQ(parsed.options.ports[0], 5001);
   EXPECT_EQ(parsed.options.ports[1], 5002);
   EXPECT_FALSE(parsed.options.quiet);
   EXPECT_EQ(parsed.options.passPhraseFile, "");
}

TEST(KelvaneOptions, PortsQuietAndPassPhraseFileAreTaken)
{
   // 0 and 65535 are the two ends of the port number range, and both must be accepted.
   const CParsedCommandLine parsed =
       Parse({"--ports", "0,65535", "--quiet", "--pass-phrase-file", "/tmp/phrase"});
   ASSERT_TRUE(parsed.run) << parsed.error;
   EXPECT_EQ(parsed.options.ports[0], 0);
   EXPECT_EQ(parsed.options.ports[1], 65535);
   EXPECT_TRUE(parsed.options.quiet);
   EXPECT_EQ(parsed.options.passPhraseFile, "/tmp/phrase");
}

TEST(KelvaneOptions, PortPairsThatAreNotTwoPortNumbersStopTheStart)
{
   // The list covers a missing half, a wrong separator, a number past 65535, signs, a third
   // number, letters, a leading space and a number too large for any integer type. "000001" is
   // refused although its value is 1: it has six digits, while the five of "00080" below are
   // accepted.
   for (const std::string bad : {"5001", "5001,", ",5002", "5001;5002", "65536,1", "1,-2", "+1,2",
                                 "1,2,3", "a,b", " 1,2", "000001,2", "1,99999999999999999999"})
   {
      const CParsedCommandLine parsed = Parse({"--ports", bad});
      EXPECT_FALSE(parsed.run) << bad;
      EXPECT_EQ(parsed.exitCode, 2) << bad;
      // The message must quote the value as it was given, so that the user sees which argument was
      // meant.
      EXPECT_NE(parsed.error.find("Invalid --ports \"" + bad + "\""), std::string::npos)
          << parsed.error;
   }
   // 7 and 8 are marks that no parse here would produce. The first half of "1,x" is valid, so a 7
   // that survives shows that nothing is stored before both halves have been checked.
   std::uint16_t ports[2] = {7, 8};
   EXPECT_FALSE(ParsePortPair("1,x", ports));
   EXPECT_EQ(ports[0], 7); // untouched after a failure
   EXPECT_TRUE(ParsePortPair("00080,443", ports));
   EXPECT_EQ(ports[0], 80);
   EXPECT_EQ(ports[1], 443);
}

TEST(KelvaneOptions, TheBacklogIsFiftyUnlessAPositiveNumberIsGiven)
{
   EXPECT_EQ(Parse({}).options.backlog, 50);
   const CParsedCommandLine large = Parse({"--backlog", "4096"});
   EXPECT_TRUE(large.run) << large.error;
   EXPECT_EQ(large.options.backlog, 4096);
   // Zero, a negative number, 65536, a word and an empty value must all be refused, not replaced
   // by the default of 50.
   for (const std::string bad : {"0", "-1", "65536", "many", ""})
   {
      const CParsedCommandLine parsed = Parse({"--backlog", bad});
      EXPECT_FALSE(parsed.run) << bad;
      EXPECT_EQ(parsed.exitCode, 2) << bad;
      EXPECT_NE(parsed.error.find("--backlog"), std::string::npos) << bad << ": " << parsed.error;
   }
}

TEST(KelvaneOptions, HelpNamesTheExitCodes)
{
   const CParsedCommandLine help = Parse({"--help"});
   EXPECT_EQ(help.exitCode, 0);
   // The texts are short fragments, so the help may be reworded around them as long as each exit
   // code keeps its meaning.
   for (const char* text : {"Exit codes: 0", "1 when the server cannot start", "2 for a bad",
                            "3 when a failure stops"})
   {
      EXPECT_NE(help.text.find(text), std::string::npos) << text << "\n" << help.text;
   }
}

TEST(KelvaneOptions, HelpListsEveryOption)
{
   const CParsedCommandLine help = Parse({"--help"});
   EXPECT_FALSE(help.run);
   EXPECT_EQ(help.exitCode, 0);
   // The list is kept by hand: a new option is checked here only once its name has been added.
   for (const char* option : {"--help", "--version", "--log-file", "--instance", "--ports",
                              "--quiet", "--pass-phrase-file", "--backlog"})
   {
      EXPECT_NE(help.text.find(option), std::string::npos) << option << "\n" << help.text;
   }
}

TEST(QuietTrace, DropsThePerConnectionAndPerMessageLinesOnly)
{
   // Most lines are fixed texts, but the message size varies and the last entry is a row of a hex
   // dump, so the filter has to recognise these by their form.
   for (const wchar_t* chatter :
        {L"OnSecureConnectionEstablished", L"OnConnectionClosing", L"OnSecureSocketReleased",
         L"New buffer", L"Message size = 9", L"We have a complete message", L"OnBufferCreated",
         L"OnBufferAllocated", L"OnBufferReleased", L"OnBufferDestroyed", L"OnSocketCreated",
         L"OnSocketDestroyed", L"OnThreadCreated", L"OnThreadBeginProcessing",
         L"OnThreadEndProcessing", L"OnThreadDestroyed",
         L"00 00 00 05 68 65 6C 6C 6F                - ....hello"})
   {
      EXPECT_FALSE(KeepInQuietTrace(chatter)) << chatter;
   }
   // The last three are near misses. A known line with an extra "X" is not that line, an empty
   // line is no chatter, and "AB" looks like hex but is not a dump row.
   for (const wchar_t* kept :
        {L"OnError - CAsyncSocketConnectionManager::HandleOperation() - Exception: x - y",
         L"ReadCompleted - Exception - a - b", L"Process - Unexpected exception", L"Too much data!",
         L"Exception: CSocket::Bind() - Address already in use", L"Unexpected exception",
         L"Buffers:\r\n", L"Sockets:\r\n", L"Accepting connections on ports 5001 and 5002",
         L"Received SIGINT - shutting down", L"~CThreadPool() - Shutting down worker threads",
         L"Terminating thread", L"OnSecureConnectionEstablishedX", L"", L"AB"})
   {
      EXPECT_TRUE(KeepInQuietTrace(kept)) << kept;
   }
}

TEST(QuietTrace, TheFilterReachesEveryTraceLine)
{
   testing::internal::CaptureStdout();
   // The folder does not exist, so no log file can be opened there; the test looks for the lines
   // on the captured standard output instead.
   Velmora::Win32::SetLogFileName("/nonexistent-folder/quiet.log");
   MakeTraceQuiet();
   Velmora::Win32::Output(L"New buffer");
   // The narrow string overload must pass through the same filter as the wide one.
   Velmora::Win32::Output(std::string("OnThreadBeginProcessing"));
   Velmora::Win32::Output(L"OnError - kept");
   Velmora::Win32::SetTraceFilter(nullptr);
   Velmora::Win32::Output(L"New buffer");
   // Fetching the text also ends the capture, so the failure messages of the checks below are
   // printed normally.
   const std::string out = testing::internal::GetCapturedStdout();
   // The dropped "New buffer" cannot be checked this way, because the same text is written again
   // after the filter is removed.
   EXPECT_EQ(out.find("OnThreadBeginProcessing"), std::string::npos) << out;
   EXPECT_NE(out.find(": OnError - kept\n"), std::string::npos) << out;
   // Once the filter is gone, the line is written again, and only once.
   const auto first = out.find(": New buffer\n");
   ASSERT_NE(first, std::string::npos) << out;
   // "New buffer" was output twice, once with the filter and once without. A second match would
   // mean that the filtered one got through.
   EXPECT_EQ(out.find(": New buffer\n", first + 1), std::string::npos) << out;
}

} // namespace
