/*
 * Checks how the server's command line becomes options, by handing argument lists to Parse and
 * looking at the result. A result either lets the server run with the parsed options or stops it
 * with an exit code, 0 together with a text for help and version, 2 together with an error message
 * for bad input. The instance name is followed one step further, into the names of the control
 * events derived from it. Each parse starts from the defaults, so the tests do not depend on one
 * another's order.
 */
#include <server/Options.h>

#include <server/ControlEvents.h>

#include <tests/server/support/ParseOptions.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace Velmora::Kelvane;
using Velmora::Kelvane::OptionsFixture::Parse;

TEST(ServerOptions, NoArgumentsGiveTheWellKnownBehaviour)
{
   const CParsedCommandLine parsed = Parse({});
   ASSERT_TRUE(parsed.run);
   EXPECT_EQ(parsed.options.logFile, "/Velmora.log");
   EXPECT_EQ(parsed.options.instance, "");
   // An empty instance name leaves the event names without any prefix, not even the dot.
   const ControlEventNames names = MakeControlEventNames(parsed.options.instance);
   EXPECT_EQ(names.shutdown, L"VelmoraServerShutdown");
   EXPECT_EQ(names.pauseResume, L"VelmoraServerPauseResume");
}

TEST(ServerOptions, LogFileAndInstance)
{
   // Both ways of giving a value are used: as the next argument and after an equals sign.
   const CParsedCommandLine parsed = Parse({"--log-file", "/tmp/x.log", "--instance=test-1.a_b"});
   ASSERT_TRUE(parsed.run) << parsed.error;
   EXPECT_EQ(parsed.options.logFile, "/tmp/x.log");
   EXPECT_EQ(parsed.options.instance, "test-1.a_b");
   const ControlEventNames names = MakeControlEventNames(parsed.options.instance);
   // The instance name and a dot go in front, so servers with different instance names get
   // different control events. A dot inside the instance name is kept as it is.
   EXPECT_EQ(names.shutdown, L"test-1.a_b.VelmoraServerShutdown");
   EXPECT_EQ(names.pauseResume, L"test-1.a_b.VelmoraServerPauseResume");
}

TEST(ServerOptions, UnknownArgumentsAreUsageErrorsThatNameThem)
{
   // "--port" must not pass as a short form of "--ports". In the last case a valid option comes
   // first, so the error has to name "-z" and not simply the first argument.
   const std::vector<std::vector<std::string>> cases = {
       {"--port", "24001"},
       {"--bogus"},
       {"extra"},
       {"--log-file", "/tmp/y.log", "-z"},
   };
   for (const auto& arguments : cases)
   {
      const CParsedCommandLine parsed = Parse(arguments);
      EXPECT_FALSE(parsed.run) << arguments.front();
      EXPECT_EQ(parsed.exitCode, 2) << arguments.front();
      // The three-argument case has its unknown argument at the end, the others at the front. A
      // new case must keep to this, or the wrong name is looked for.
      const std::string& unknown = arguments.size() == 3 ? arguments[2] : arguments.front();
      EXPECT_NE(parsed.error.find(unknown), std::string::npos) << parsed.error;
   }
}

TEST(ServerOptions, HelpAndVersionEndAtOnceWithZero)
{
   const CParsedCommandLine help = Parse({"--help"});
   EXPECT_FALSE(help.run);
   EXPECT_EQ(help.exitCode, 0);
   EXPECT_NE(help.text.find("--log-file"), std::string::npos) << help.text;
   EXPECT_NE(help.text.find("--instance"), std::string::npos) << help.text;

   const CParsedCommandLine version = Parse({"--version"});
   EXPECT_FALSE(version.run);
   EXPECT_EQ(version.exitCode, 0);
   // The text is compared with ServerVersion(), so a new version number needs no change here.
   EXPECT_NE(version.text.find(ServerVersion()), std::string::npos) << version.text;
}

TEST(ServerOptions, BadValuesAreReportedAndStopTheStart)
{
   // An instance name may hold neither a slash nor a space, may not be empty and has a maximum
   // length. The last case gives an option without its value.
   const std::vector<std::vector<std::string>> cases = {
       {"--instance", "a/b"},
       {"--instance", ""},
       {"--instance", "../x"},
       {"--instance", "name with space"},
       {"--instance", std::string(kMaxInstanceNameLength + 1, 'a')},
       {"--log-file"},
   };
   for (const auto& arguments : cases)
   {
      const CParsedCommandLine parsed = Parse(arguments);
      EXPECT_FALSE(parsed.run) << arguments.back();
      EXPECT_EQ(parsed.exitCode, 2) << arguments.back();
      EXPECT_FALSE(parsed.error.empty()) << arguments.back();
      // The message comes without a final line break.
      EXPECT_NE(parsed.error.back(), '\n');
   }
   EXPECT_NE(Parse({"--instance", "a/b"}).error.find("Invalid instance name \"a/b\""),
             std::string::npos);
   // The longest permitted name is accepted, and the case above with one character more is
   // refused, which pins the limit exactly.
   EXPECT_TRUE(Parse({"--instance", std::string(kMaxInstanceNameLength, 'a')}).run);
}

// The engine sizes: the designed ones by default, others within their ranges, and values out
// of range stop the start as any bad value does.
TEST(ServerOptions, EngineSizesDefaultToTheDesignedOnesAndTakeTheirRanges)
{
   // These sizes apply when no option is given, so a changed default has to be changed here as
   // well.
   const CParsedCommandLine defaults = Parse({});
   EXPECT_EQ(defaults.options.ioThreads, 0u);
   EXPECT_EQ(defaults.options.bufferSize, 1024u);
   EXPECT_EQ(defaults.options.keptBuffers, 10u);
   EXPECT_EQ(defaults.options.spinMicroseconds, 50u);

   // All four are given in one call, each with a value other than its default, so a value stored
   // in the wrong field would show.
   const CParsedCommandLine faster = Parse(
       {"--io-threads", "7", "--buffer-size", "2048", "--kept-buffers", "4096", "--spin", "200"});
   ASSERT_TRUE(faster.run) << faster.error;
   EXPECT_EQ(faster.options.ioThreads, 7u);
   EXPECT_EQ(faster.options.bufferSize, 2048u);
   EXPECT_EQ(faster.options.keptBuffers, 4096u);
   EXPECT_EQ(faster.options.spinMicroseconds, 200u);

   // Most values lie just outside a range: 1023 is refused while the default of 1024 is fine. The
   // sizes are unsigned, so "-1" and "-5" must be refused and not wrap round to huge numbers.
   const std::vector<std::vector<std::string>> bad = {{"--io-threads", "-1"},
                                                      {"--io-threads", "1025"},
                                                      {"--buffer-size", "1023"},
                                                      {"--buffer-size", "65537"},
                                                      {"--kept-buffers", "1000001"},
                                                      {"--kept-buffers", "many"},
                                                      {"--spin", "1001"},
                                                      {"--spin", "-5"}};
   for (const std::vector<std::string>& arguments : bad)
   {
      SCOPED_TRACE(arguments[0] + " " + arguments[1]);
      const CParsedCommandLine parsed = Parse(arguments);
      EXPECT_FALSE(parsed.run);
      EXPECT_EQ(parsed.exitCode, 2);
      // The error has to name the option, since the value alone would not tell which of several
      // sizes was wrong.
      EXPECT_NE(parsed.error.find(arguments[0]), std::string::npos) << parsed.error;
   }
}

} // namespace
