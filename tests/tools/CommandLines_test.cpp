// Every program of the tree speaks one command-line dialect: an unknown
// argument is a usage error that ends with 2 and names the argument on
// standard error; --help ends with 0 and lists the exit codes. The dialog
// answers --help even where there is no display.

#include <tests/server/support/ProgramTestSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace Velmora::Kelvane::ProgramFixture;

// The programs, each with the arguments it needs besides the ones tested.
struct Program
{
   const char* name;
   std::vector<std::string> needed;
};

const Program kPrograms[] = {
    {"kelvane", {}},
    {"kelvanectl", {"stats"}},
    {"tcp-echo", {}},
    {"tls-echo", {}},
    {"echo-load", {}},
    {"echo-soak", {"--ports", "1,2", "--ca", "root.pem", "--client-cert", "client.pem"}},
    {"tidewell-cli", {"localhost", "5001"}},
};

std::string PathOf(const char* name)
{
   return (BinaryDirectory() / name).string();
}

TEST(CommandLines, AnUnknownArgumentEndsEveryProgramWithTwoAndIsNamed)
{
   for (const Program& program : kPrograms)
   {
      SCOPED_TRACE(program.name);
      if (!fs::exists(PathOf(program.name)))
      {
         continue; // the client is not built everywhere
      }
      std::vector<std::string> arguments = {PathOf(program.name)};
      arguments.insert(arguments.end(), program.needed.begin(), program.needed.end());
      arguments.push_back("--port-typo");
      const Finished finished = RunToEnd(arguments, true);
      EXPECT_EQ(finished.exitCode, 2);
      EXPECT_EQ(finished.output, "");
      EXPECT_TRUE(finished.errors.starts_with(std::string(program.name) + ": ")) << finished.errors;
      EXPECT_NE(finished.errors.find("--port-typo"), std::string::npos) << finished.errors;
   }
}

TEST(CommandLines, HelpEndsWithZeroAndListsTheExitCodes)
{
   for (const Program& program : kPrograms)
   {
      SCOPED_TRACE(program.name);
      if (!fs::exists(PathOf(program.name)))
      {
         continue;
      }
      const Finished finished = RunToEnd({PathOf(program.name), "--help"}, true);
      EXPECT_EQ(finished.exitCode, 0);
      EXPECT_NE(finished.output.find("Exit codes: 0"), std::string::npos) << finished.output;
      EXPECT_NE(finished.output.find("2 for a bad command line"), std::string::npos)
          << finished.output;
   }
}

TEST(CommandLines, TheDialogAnswersHelpAndVersionWithoutADisplay)
{
   if (!fs::exists(PathOf("tidewell")))
   {
      GTEST_SKIP() << "the client is not built";
   }
   const std::vector<std::string> noDisplay = {"/usr/bin/env",    "-u", "DISPLAY",        "-u",
                                               "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
   struct Row
   {
      std::vector<std::string> arguments;
      int exitCode;
      const char* said;
   };
   const Row rows[] = {
       {{"--help"}, 0, "Usage: tidewell"},
       {{"--version"}, 0, "tidewell 0."},
       {{}, 1, "tidewell: no display"},
   };
   for (const Row& row : rows)
   {
      std::vector<std::string> arguments = noDisplay;
      arguments.push_back(PathOf("tidewell"));
      arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
      const Finished finished = RunToEnd(arguments);
      EXPECT_EQ(finished.exitCode, row.exitCode) << row.said;
      EXPECT_NE(finished.output.find(row.said), std::string::npos) << finished.output;
   }
}

} // namespace
