/*
 * Checks TLS secret logging by the files it leaves behind. Contexts get logging switched on by
 * path or through the environment, in-memory handshakes then run on them where secrets are wanted,
 * and the log is read back after the contexts are freed, which also closes the file. Refused paths
 * are judged by the warning text, the absent callback and the number of open descriptors. The
 * tests share no files, since the fixture gives each a directory of its own and removes it
 * afterwards.
 */
#include <OpenSSL/CertificateExtensions.h>
#include <OpenSSL/KeyLog.h>

#include <tests/OpenSSL/support/MemoryHandshake.h>
#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::OpenSSL
{
namespace
{

namespace fs = std::filesystem;

using Velmora::Test::Handshake;

// The lines of a key log file that carry secrets (comments left out).
std::vector<std::string> SecretLines(const fs::path& path)
{
   std::ifstream in(path);
   std::vector<std::string> lines;
   for (std::string line; std::getline(in, line);)
   {
      if (!line.empty() && line[0] != '#')
      {
         lines.push_back(line);
      }
   }
   return lines;
}

// Without a space, find gives npos and the whole line comes back, so a malformed line shows up as
// an unexpected label.
std::string Label(const std::string& line)
{
   return line.substr(0, line.find(' '));
}

// Masking drops the file type, so 0100600 becomes 0600. A failed stat yields 0, which matches no
// mode expected here.
unsigned ModeOf(const fs::path& path)
{
   struct stat info
   {
   };
   return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The iterator's own descriptor is counted too, so only the difference between two calls means
// something, not the number itself.
std::size_t OpenDescriptors()
{
   return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class KeyLogTest : public ::testing::Test
{
protected:
   // Process id and test name together keep test processes running at the same time out of each
   // other's files.
   KeyLogTest()
       : directory(fs::temp_directory_path() /
                   ("velmora-keylog-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name()))
   {
      fs::create_directories(directory);
   }
   ~KeyLogTest() override
   {
      // The overload with an error code does not throw for a failed removal; an exception leaving
      // a destructor would end the whole test run.
      std::error_code ignored;
      fs::remove_all(directory, ignored);
   }

   CUsesOpenSSL usesOpenSSL{true};
   fs::path directory;
};

TEST_F(KeyLogTest, BothEndsLogTheSameSecretsWithTheLabelsOfTheirVersion)
{
   struct Row
   {
      const char* name;
      int version;
      std::set<std::string> labels;
   };
   // One handshake logs five lines per end under TLS 1.3 and one under TLS 1.2; the five returns
   // in the line counts of later tests.
   const Row rows[] = {
       {"TLS 1.3",
        TLS1_3_VERSION,
        {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
         "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}},
       {"TLS 1.2", TLS1_2_VERSION, {"CLIENT_RANDOM"}},
   };
   // A label, the 32-byte client random as 64 hex digits, then a secret of 32 to 48 bytes. A TLS
   // 1.3 secret is as long as the cipher suite's hash (64 digits for SHA-256, 96 for SHA-384), and
   // a TLS 1.2 master secret takes 96.
   const std::regex format("[A-Z_0]+ [0-9a-f]{64} [0-9a-f]{64,96}");
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.name);
      const fs::path serverKeys = directory / (std::string(row.name) + ".server");
      const fs::path clientKeys = directory / (std::string(row.name) + ".client");
      SSL_CTX* server = Velmora::Test::MakeServerContext(row.version);
      SSL_CTX* client = Velmora::Test::MakeClientContext(false, row.version);
      EXPECT_TRUE(EnableKeyLog(server, serverKeys.string()).logging);
      EXPECT_TRUE(EnableKeyLog(client, clientKeys.string()).logging);
      ASSERT_TRUE(Handshake(server, client));
      SSL_CTX_free(client);
      SSL_CTX_free(server);

      std::vector<std::string> lines = SecretLines(serverKeys);
      std::vector<std::string> clientLines = SecretLines(clientKeys);
      // The order in which each end logs its secrets does not matter here, only that both logged
      // the same ones.
      std::sort(lines.begin(), lines.end());
      std::sort(clientLines.begin(), clientLines.end());
      EXPECT_EQ(lines, clientLines);
      std::set<std::string> labels;
      for (const std::string& line : lines)
      {
         EXPECT_TRUE(std::regex_match(line, format)) << line;
         labels.insert(Label(line));
      }
      EXPECT_EQ(labels, row.labels);
      // The set hides repeats, so the line count is what shows that no label was logged twice.
      EXPECT_EQ(lines.size(), row.labels.size());
   }
}

TEST_F(KeyLogTest, HandshakesOnManyThreadsAppendWholeLines)
{
   const fs::path keys = directory / "keys";
   SSL_CTX* server = Velmora::Test::MakeServerContext();
   ASSERT_TRUE(EnableKeyLog(server, keys.string()).logging);
   // Shared by the handshakes of every thread, as a server's context is.
   CacheCertificateExtensions(server);
   constexpr int kThreads = 6;
   constexpr int kHandshakes = 10;
   std::vector<std::thread> threads;
   // One int per thread lets each write its own slot without a lock. A vector<bool> would pack the
   // slots into shared words and make these writes a data race.
   std::vector<int> finished(kThreads, 0);
   for (int t = 0; t < kThreads; ++t)
   {
      // The index is copied because the loop goes on changing it while the thread runs; the rest
      // outlives the threads, which are joined below.
      threads.emplace_back(
          [&, t]
          {
             SSL_CTX* client = Velmora::Test::MakeClientContext(false);
             for (int i = 0; i < kHandshakes; ++i)
             {
                finished[t] += Handshake(server, client) ? 1 : 0;
             }
             SSL_CTX_free(client);
          });
   }
   for (std::thread& thread : threads)
   {
      thread.join();
   }
   SSL_CTX_free(server);

   EXPECT_EQ(std::count(finished.begin(), finished.end(), kHandshakes), kThreads);
   const std::vector<std::string> lines = SecretLines(keys);
   // 6 threads times 10 handshakes times 5 secrets makes 300 lines; a lost or merged line changes
   // the count.
   EXPECT_EQ(lines.size(), std::size_t{kThreads * kHandshakes * 5});
   const std::regex format("[A-Z_0]+ [0-9a-f]{64} [0-9a-f]{64,96}");
   std::set<std::string> randoms;
   for (const std::string& line : lines)
   {
      ASSERT_TRUE(std::regex_match(line, format)) << line;
      // The five lines of a handshake share its client random, so 300 lines must reduce to 60
      // values. The match above guarantees the space and the 64 digits that this cut relies on.
      randoms.insert(line.substr(line.find(' ') + 1, 64));
   }
   EXPECT_EQ(randoms.size(), std::size_t{kThreads * kHandshakes});
}

TEST_F(KeyLogTest, ANewFileIsPrivateAnExistingOneKeepsItsModeAndItsContent)
{
   struct Row
   {
      const char* name;
      int existingMode; // -1: no file yet
      unsigned expectedMode;
   };
   const Row rows[] = {{"new", -1, 0600}, {"shared", 0644, 0644}, {"group", 0640, 0640}};
   // Even a umask that would let everyone read a new file does not widen it.
   const mode_t earlierMask = ::umask(0);
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.name);
      const fs::path keys = directory / row.name;
      const std::string earlier = "# kept\n";
      if (row.existingMode >= 0)
      {
         std::ofstream(keys) << earlier;
         fs::permissions(keys, static_cast<fs::perms>(row.existingMode));
      }
      SSL_CTX* server = Velmora::Test::MakeServerContext();
      SSL_CTX* client = Velmora::Test::MakeClientContext(false);
      ASSERT_TRUE(EnableKeyLog(server, keys.string()).logging);
      ASSERT_TRUE(Handshake(server, client));
      SSL_CTX_free(client);
      SSL_CTX_free(server);
      EXPECT_EQ(ModeOf(keys), row.expectedMode);
      std::ifstream in(keys);
      std::stringstream content;
      content << in.rdbuf();
      if (row.existingMode >= 0)
      {
         // Searching backwards from position 0 can only match at the start, so this holds when the
         // secrets were appended after the earlier text rather than replacing it.
         EXPECT_EQ(content.str().rfind(earlier, 0), 0u);
      }
      EXPECT_EQ(SecretLines(keys).size(), 5u);
   }
   ::umask(earlierMask);
}

// Secrets go only into a regular file of this user's that the name itself
// denotes: a link planted under that name, a pipe (whose open would wait
// for a reader) or a file another user can hand over are refused, and
// nothing is written to them or to what they lead to.
TEST_F(KeyLogTest, ALinkAPipeOrAnotherUsersFileIsRefusedAndLeftAsItWas)
{
   const fs::path target = directory / "target";
   std::ofstream(target) << "# not for secrets\n";
   // The target itself is a private regular file of this user's, so only the link leading to it
   // can be the ground for refusal.
   fs::permissions(target, static_cast<fs::perms>(0600));
   struct Row
   {
      const char* name;
      const char* reason;
      // Giving a file away takes a privileged test run.
      bool needsRoot;
      void (*make)(const fs::path& keys, const fs::path& target);
   };
   const Row rows[] = {
       {"link to a file", "it is a symbolic link", false,
        [](const fs::path& keys, const fs::path& to) { fs::create_symlink(to, keys); }},
       {"dangling link", "it is a symbolic link", false,
        [](const fs::path& keys, const fs::path& to)
        { fs::create_symlink(to.parent_path() / "nowhere", keys); }},
       {"another user's file", "it belongs to another user", true,
        [](const fs::path& keys, const fs::path&)
        {
           std::ofstream(keys) << "";
           ASSERT_EQ(::chown(keys.c_str(), 65534, 65534), 0);
        }},
       {"pipe", "it is not a regular file", false,
        [](const fs::path& keys, const fs::path&) { ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0); }},
   };
   const std::size_t descriptors = OpenDescriptors();
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.name);
      // Root may open the file whatever its mode, so the refusal in this row has to come from the
      // ownership check, not from a failed open.
      if (row.needsRoot && ::geteuid() != 0)
      {
         continue;
      }
      const fs::path keys = directory / row.name;
      row.make(keys, target);
      SSL_CTX* server = Velmora::Test::MakeServerContext();
      SSL_CTX* client = Velmora::Test::MakeClientContext(false);
      const CKeyLogResult result = EnableKeyLog(server, keys.string());
      EXPECT_FALSE(result.logging);
      EXPECT_EQ(result.warning, "Warning: SSLKEYLOGFILE names " + keys.string() +
                                    ", which cannot be opened (" + row.reason +
                                    "): no TLS secrets are logged");
      EXPECT_EQ(SSL_CTX_get_keylog_callback(server), nullptr);
      // A refused log does not stop TLS: the handshake must succeed without a callback.
      ASSERT_TRUE(Handshake(server, client));
      SSL_CTX_free(client);
      SSL_CTX_free(server);
      // A file that was opened, examined and then refused must have been closed again, or the
      // count would grow.
      EXPECT_EQ(OpenDescriptors(), descriptors);
      EXPECT_TRUE(SecretLines(target).empty());
      // Opening the dangling link with permission to create would have made this file.
      EXPECT_FALSE(fs::exists(directory / "nowhere"));
      struct stat info
      {
      };
      // lstat looks at the name itself: stat would fail on the dangling link and report the
      // target's 18 bytes for the other one. Only the other user's file is regular here, and it
      // started empty.
      ASSERT_EQ(::lstat(keys.c_str(), &info), 0);
      if (S_ISREG(info.st_mode))
      {
         EXPECT_EQ(info.st_size, 0);
      }
   }
}

TEST_F(KeyLogTest, TheEnvironmentDecidesAndTheWarningSaysWhat)
{
   const fs::path keys = directory / "from-environment";
   struct Row
   {
      const char* name;
      std::optional<std::string> value; // nullopt: unset
      bool logging;
      std::string warning;
   };
   // Unset and empty both mean off, without a word. Success warns as well, because whoever reads
   // the log can decrypt the traffic.
   const Row rows[] = {
       {"unset", std::nullopt, false, ""},
       {"empty", std::string(), false, ""},
       {"a file", keys.string(), true,
        "Warning: TLS secrets of every connection are appended to " + keys.string() +
            " (SSLKEYLOGFILE is set); anyone who can read it can decrypt the traffic"},
       {"no such folder", (directory / "missing" / "keys").string(), false,
        "Warning: SSLKEYLOGFILE names " + (directory / "missing" / "keys").string() +
            ", which cannot be opened (No such file or directory): no TLS secrets are logged"},
   };
   const std::size_t descriptors = OpenDescriptors();
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.name);
      if (row.value)
      {
         ::setenv(kKeyLogVariable, row.value->c_str(), 1);
      }
      else
      {
         ::unsetenv(kKeyLogVariable);
      }
      SSL_CTX* server = Velmora::Test::MakeServerContext();
      const CKeyLogResult result = EnableKeyLogFromEnvironment(server);
      EXPECT_EQ(result.logging, row.logging);
      EXPECT_EQ(result.warning, row.warning);
      // The callback is present exactly when logging is reported, so the result cannot disagree
      // with what the context does.
      EXPECT_EQ(SSL_CTX_get_keylog_callback(server) != nullptr, row.logging);
      SSL_CTX_free(server);
      // The file is the context's and goes with it.
      EXPECT_EQ(OpenDescriptors(), descriptors);
   }
   ::unsetenv(kKeyLogVariable);
   // No handshake ran in this test, so the file was created when logging was switched on. A
   // missing folder, in contrast, is not created.
   EXPECT_TRUE(fs::exists(keys));
   EXPECT_FALSE(fs::exists(directory / "missing"));
}

} // namespace
} // namespace Velmora::OpenSSL
