// The statistics endpoint: it answers what its source says at the path of
// its instance, says why it cannot serve in words a user can act on, leaves a
// socket a running server answers on to it, and leaves no socket once it has
// stopped. The checks of the directory and the socket themselves are the
// local socket's (tests/Platform/LocalSocket_test.cpp).

#include <server/StatsEndpoint.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace Velmora::Kelvane;

// Gives each test its own root directory and points XDG_RUNTIME_DIR at it, so the paths
// StatsSocketPath builds fall under that root and not in the user's real runtime directory. The
// variable belongs to the whole process, so the destructor has to put it back.
class StatsEndpointTest : public ::testing::Test
{
protected:
   // The process id keeps test processes running at the same time apart, and the counter keeps the
   // tests within one process apart.
   StatsEndpointTest()
       : root(fs::temp_directory_path() /
              ("velmora-stats-" + std::to_string(::getpid()) + "-" + std::to_string(next++)))
   {
      fs::create_directories(root);
      // The value is copied into a string before setenv, because the pointer from getenv may not
      // survive the change.
      const char* previous = std::getenv("XDG_RUNTIME_DIR");
      if (previous != nullptr)
      {
         saved = previous;
      }
      ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
   }

   ~StatsEndpointTest() override
   {
      // An empty optional means the variable was not set at all, which differs from set to an
      // empty value, so it is then removed.
      if (saved)
      {
         ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
      }
      else
      {
         ::unsetenv("XDG_RUNTIME_DIR");
      }
      // The overload taking an error code does not throw, and an exception leaving a destructor
      // would end the whole test run.
      std::error_code ignored;
      fs::remove_all(root, ignored);
   }

   // Returns the answer when one is expected and the error text otherwise. A different result
   // fails the test without stopping it, and the error is shown with the failure.
   static std::string Query(const std::string& path, StatsQueryResult expected)
   {
      std::string text;
      std::string error;
      EXPECT_EQ(QueryStats(path, text, error), expected) << error;
      return expected == StatsQueryResult::Answered ? text : error;
   }

   static inline int next = 0;
   fs::path root;
   std::optional<std::string> saved;
};

TEST_F(StatsEndpointTest, AnswersEveryCallerWithItsSourceInAPrivateDirectory)
{
   const std::string path = StatsSocketPath("unit");
   EXPECT_EQ(path, (root / "velmora" / "kelvane-unit.sock").string());
   // An empty instance name also drops the dash: kelvane.sock, not kelvane-.sock.
   EXPECT_EQ(StatsSocketPath(""), (root / "velmora" / "kelvane.sock").string());

   // Declared before the endpoint, whose source refers to it, so it is destroyed after the
   // endpoint.
   std::atomic<int> calls{0};
   CStatsEndpoint endpoint(path, [&] { return "answer " + std::to_string(++calls) + "\n"; });
   // Start returns the reason for a failure, so an empty string means it is serving.
   ASSERT_EQ(endpoint.Start(), "");
   EXPECT_EQ(Query(path, StatsQueryResult::Answered), "answer 1\n");
   // Callers from several threads at once are each answered whole.
   std::vector<std::thread> callers;
   std::atomic<int> whole{0};
   for (int i = 0; i < 4; ++i)
   {
      callers.emplace_back(
          [&]
          {
             std::string text;
             std::string error;
             // The first word and the final newline together show that neither end of the answer
             // was cut off.
             if (QueryStats(path, text, error) == StatsQueryResult::Answered &&
                 text.starts_with("answer ") && text.ends_with("\n"))
             {
                ++whole;
             }
          });
   }
   for (std::thread& caller : callers)
   {
      caller.join();
   }
   EXPECT_EQ(whole.load(), 4);
   // One call for the first query and four for the threads: the source is asked afresh for each
   // query.
   EXPECT_EQ(calls.load(), 5);

   endpoint.Stop();
   EXPECT_FALSE(fs::exists(path));
   EXPECT_NE(Query(path, StatsQueryResult::NoServer).find(path), std::string::npos);
}

TEST_F(StatsEndpointTest, ASocketARunningServerAnswersOnIsLeftToIt)
{
   const std::string path = StatsSocketPath("taken");
   CStatsEndpoint first(path, [] { return std::string("first\n"); });
   ASSERT_EQ(first.Start(), "");

   {
      CStatsEndpoint second(path, [] { return std::string("second\n"); });
      const std::string failure = second.Start();
      EXPECT_NE(failure.find("another running server"), std::string::npos) << failure;
      // Its Stop (the destructor) must not remove the first one's socket.
   }
   EXPECT_EQ(Query(path, StatsQueryResult::Answered), "first\n");
}

TEST_F(StatsEndpointTest, StartSaysWhyItCannotServe)
{
   struct Row
   {
      const char* what;
      // Run inside the loop, not while the table is built, because each row changes the directory
      // or the environment that the next row would otherwise see.
      std::function<std::string()> prepare; // returns the socket path
      std::string expected;
   };
   const Row rows[] = {
       {"a directory others may enter",
        [&]
        {
           fs::create_directories(root / "velmora");
           // Read and execute for the group add 050 to the owner's 0700, hence the 0750 in the
           // expected text.
           fs::permissions(root / "velmora",
                           fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
           return StatsSocketPath("mode");
        },
        (root / "velmora").string() + " is open to other users (mode 0750, not 0700)"},
       {"a runtime directory that does not exist",
        [&]
        {
           ::setenv("XDG_RUNTIME_DIR", (root / "missing").c_str(), 1);
           return StatsSocketPath("");
        },
        "cannot make " + (root / "missing" / "velmora").string() + ": No such file or directory"},
       {"a path too long for a socket",
        [&]
        {
           // Here the root itself holds the socket, and its mode came from the umask. Making it
           // 0700 leaves the length as the only thing wrong.
           fs::permissions(root, fs::perms::owner_all);
           // The file name alone has 205 characters, more than the 108 bytes Linux has for a
           // socket address's path.
           return (root / (std::string(200, 'n') + ".sock")).string();
        },
        "the socket path " + (root / (std::string(200, 'n') + ".sock")).string() + " is too long"},
   };
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.what);
      const std::string path = row.prepare();
      CStatsEndpoint endpoint(path, [] { return std::string("x\n"); });
      EXPECT_EQ(endpoint.Start(), row.expected);
      EXPECT_FALSE(fs::exists(path));
      ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
   }
}

TEST_F(StatsEndpointTest, AQueryWithoutAServerSaysSo)
{
   const std::string path = StatsSocketPath("absent");
   EXPECT_EQ(Query(path, StatsQueryResult::NoServer), path + ": No such file or directory");
   const std::string tooLong = (root / (std::string(200, 'n') + ".sock")).string();
   // Failed and not NoServer: a path that cannot be used says nothing about whether a server runs.
   EXPECT_EQ(Query(tooLong, StatsQueryResult::Failed),
             "the socket path " + tooLong + " is too long");
}

// A directory another user could have made, or may enter, is no place a
// server of this user serves in: the query says what is wrong with it
// instead of "no server".
TEST_F(StatsEndpointTest, AQueryIntoADirectoryNotThisUsersAloneSaysWhatIsWrong)
{
   fs::create_directories(root / "velmora");
   // The group gets nothing and others get read and execute, so the mode is 0705: access for
   // others alone is enough to be refused.
   fs::permissions(root / "velmora",
                   fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
   const std::string path = StatsSocketPath("");
   EXPECT_EQ(Query(path, StatsQueryResult::Failed),
             (root / "velmora").string() +
                 " is open to other users (mode 0705, not 0700): no server of this user can "
                 "serve there");
}

TEST_F(StatsEndpointTest, WithoutARuntimeDirectoryTheDirectoryIsNamedAfterTheUser)
{
   ::unsetenv("XDG_RUNTIME_DIR");
   EXPECT_EQ(StatsDirectory(), "/tmp/velmora-" + std::to_string(::geteuid()));
   ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
   // A relative value is treated as if the variable were unset, so the directory does not depend
   // on where the program was started.
   EXPECT_EQ(StatsDirectory(), "/tmp/velmora-" + std::to_string(::geteuid()));
}

} // namespace
