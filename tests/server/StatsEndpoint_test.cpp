// The statistics endpoint: it answers what its source says, keeps its
// directory 0700 and its socket 0600, refuses a directory others may enter,
// replaces a socket that a dead server left behind but not one a running
// server answers on, and leaves no socket once it has stopped.

#include <server/StatsEndpoint.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace Velmora::Kelvane;

mode_t ModeOf(const fs::path& path)
{
   struct stat info = {};
   EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
   return info.st_mode & 07777;
}

class StatsEndpointTest : public ::testing::Test
{
protected:
   StatsEndpointTest()
       : root(fs::temp_directory_path() /
              ("velmora-stats-" + std::to_string(::getpid()) + "-" + std::to_string(next++)))
   {
      fs::create_directories(root);
      const char* previous = std::getenv("XDG_RUNTIME_DIR");
      if (previous != nullptr)
      {
         saved = previous;
      }
      ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
   }

   ~StatsEndpointTest() override
   {
      if (saved)
      {
         ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
      }
      else
      {
         ::unsetenv("XDG_RUNTIME_DIR");
      }
      std::error_code ignored;
      fs::remove_all(root, ignored);
   }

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
   EXPECT_EQ(StatsSocketPath(""), (root / "velmora" / "kelvane.sock").string());

   std::atomic<int> calls{0};
   CStatsEndpoint endpoint(path, [&] { return "answer " + std::to_string(++calls) + "\n"; });
   ASSERT_EQ(endpoint.Start(), "");
   EXPECT_EQ(ModeOf(root / "velmora"), 0700U);
   EXPECT_EQ(ModeOf(path), 0600U);
   EXPECT_TRUE(S_ISSOCK(
       [&]
       {
          struct stat info = {};
          ::lstat(path.c_str(), &info);
          return info.st_mode;
       }()));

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
   EXPECT_EQ(calls.load(), 5);

   endpoint.Stop();
   EXPECT_FALSE(fs::exists(path));
   EXPECT_NE(Query(path, StatsQueryResult::NoServer).find(path), std::string::npos);
}

TEST_F(StatsEndpointTest, ASocketLeftByADeadServerIsReplaced)
{
   const std::string path = StatsSocketPath("stale");
   fs::create_directory(root / "velmora");
   fs::permissions(root / "velmora", fs::perms::owner_all);
   {
      // Bound and closed without removing the file: what a killed server
      // leaves behind. Nobody accepts on it.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
   }
   ASSERT_TRUE(fs::exists(path));
   EXPECT_EQ(Query(path, StatsQueryResult::NoServer).find(path), 0U);

   CStatsEndpoint endpoint(path, [] { return std::string("fresh\n"); });
   ASSERT_EQ(endpoint.Start(), "");
   EXPECT_EQ(Query(path, StatsQueryResult::Answered), "fresh\n");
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

TEST_F(StatsEndpointTest, ADirectoryOthersMayEnterIsRefused)
{
   struct Row
   {
      fs::perms perms;
      bool accepted;
   };
   for (const Row row :
        {Row{fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false},
         Row{fs::perms::owner_all | fs::perms::others_exec, false},
         Row{fs::perms::owner_all, true}})
   {
      SCOPED_TRACE(static_cast<int>(row.perms));
      fs::create_directories(root / "velmora");
      fs::permissions(root / "velmora", row.perms);
      const std::string path = StatsSocketPath("mode");
      CStatsEndpoint endpoint(path, [] { return std::string("x\n"); });
      const std::string failure = endpoint.Start();
      EXPECT_EQ(failure.empty(), row.accepted) << failure;
      EXPECT_EQ(fs::exists(path), row.accepted);
      // The endpoint never widens nor narrows a directory it did not make.
      EXPECT_EQ(ModeOf(root / "velmora"), static_cast<mode_t>(row.perms));
   }
}

TEST_F(StatsEndpointTest, WithoutARuntimeDirectoryTheDirectoryIsNamedAfterTheUser)
{
   ::unsetenv("XDG_RUNTIME_DIR");
   EXPECT_EQ(StatsDirectory(), "/tmp/velmora-" + std::to_string(::geteuid()));
   ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
   EXPECT_EQ(StatsDirectory(), "/tmp/velmora-" + std::to_string(::geteuid()));
}

} // namespace
