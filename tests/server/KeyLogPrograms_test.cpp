// kelvane with SSLKEYLOGFILE: the secrets of real TLS connections, checked
// against what the peer (Python's ssl module, logging its own) recorded.

#include <tests/server/support/ProgramTestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace Velmora::Kelvane::ProgramFixture
{
namespace
{

// Starts the real server program with the key log variable set, empty, unset or naming a path that
// cannot be opened, and lets a peer program echo over both ports. The variable is set only while a
// child is being started, so server and peer can each be given a file of their own. After the
// server has shut down, the tests compare the two key files and check the server's output, the
// file mode and the folder's contents.
constexpr const char* kVariable = "SSLKEYLOGFILE";
constexpr const char* kWarning = "Warning: TLS secrets of every connection are appended to ";

// Sets (or, with nullopt, removes) an environment variable for the children
// started in its lifetime; the earlier value comes back afterwards. The test
// process starts no threads that read the environment.
class ScopedVariable
{
public:
   // The earlier value is copied before Apply runs, because setting the variable may invalidate
   // the pointer that getenv returned. Only the pointer to the name is kept, so the name must
   // outlive this object.
   ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name)
   {
      if (const char* earlier = std::getenv(name))
      {
         m_earlier = earlier;
      }
      Apply(value);
   }
   ~ScopedVariable() { Apply(m_earlier); }
   ScopedVariable(const ScopedVariable&) = delete;
   ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
   void Apply(const std::optional<std::string>& value)
   {
      // An empty string still sets the variable, which differs from removing it; one test below
      // relies on both cases.
      if (value)
      {
         ::setenv(m_name, value->c_str(), 1);
      }
      else
      {
         ::unsetenv(m_name);
      }
   }

   const char* m_name;
   // Stays empty if the variable did not exist, so the destructor removes it instead of leaving an
   // empty value.
   std::optional<std::string> m_earlier;
};

// The secret lines of a key log file (comments left out), sorted.
std::vector<std::string> SecretLines(const fs::path& path)
{
   std::istringstream in(ReadFile(path));
   std::vector<std::string> lines;
   for (std::string line; std::getline(in, line);)
   {
      if (!line.empty() && line[0] != '#')
      {
         lines.push_back(line);
      }
   }
   // Server and peer may write their lines in different orders; sorting makes the two lists
   // comparable.
   std::sort(lines.begin(), lines.end());
   return lines;
}

std::size_t Count(const std::string& text, const std::string& part)
{
   std::size_t count = 0;
   // Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
   // "aaa".
   for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
   {
      ++count;
   }
   return count;
}

unsigned ModeOf(const fs::path& path)
{
   // The keyword `struct` is needed because a function named stat exists too. A failed call gives
   // 0, which equals neither mode expected below.
   struct stat info
   {
   };
   return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

class KeyLogProgramsTest : public ProgramsTest
{
protected:
   std::set<fs::path> Entries() const
   {
      std::set<fs::path> entries;
      for (const fs::directory_entry& entry : fs::directory_iterator(directory))
      {
         entries.insert(entry.path());
      }
      return entries;
   }

   // Echoes one message on each port with the peer logging its secrets to
   // `peerKeys`.
   void EchoOnBothPorts(const Server& server, const fs::path& peerKeys)
   {
      // Covers both peer runs, so the secrets of both connections end up in one file. The server
      // must already be running, or it would inherit this path as well.
      const ScopedVariable peerLog(kVariable, peerKeys.string());
      const std::string message = Hex(Framed("secret"));
      EXPECT_EQ(Peer({"echo", std::to_string(server.ports[0]), "nocert", message}), "ok");
      // The second port echoes only for a client that presents a certificate.
      EXPECT_EQ(Peer({"echo", std::to_string(server.ports[1]), "cert", message}), "ok");
   }
};

TEST_F(KeyLogProgramsTest, TheServerLogsTheSecretsItsPeerSawInAFileOnlyItsOwnerReads)
{
   struct Row
   {
      const char* name;
      std::optional<unsigned> existingMode; // nullopt: the file does not exist yet
      unsigned expectedMode;
   };
   // A new file must be readable and writable by its owner alone; an existing file keeps the mode
   // it had.
   const Row rows[] = {{"new file", std::nullopt, 0600}, {"existing file", 0640, 0640}};
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.name);
      const fs::path keys = directory / (std::string(row.name) + ".keys");
      const fs::path peerKeys = directory / (std::string(row.name) + ".peer-keys");
      const std::string earlier = "# written before the server started\n";
      if (row.existingMode)
      {
         // The temporary stream closes at the end of this statement, so the text is on disk before
         // the server starts.
         std::ofstream(keys) << earlier;
         // Set explicitly, since the mode of a newly created file depends on the umask.
         fs::permissions(keys, static_cast<fs::perms>(*row.existingMode));
      }

      // The optional lets the server outlive the inner block, whose end restores the variable
      // before the peers start.
      std::optional<Server> server;
      {
         const ScopedVariable serverLog(kVariable, keys.string());
         server.emplace(StartServer());
      }
      ASSERT_TRUE(WaitUntilControllable(*server));
      EchoOnBothPorts(*server, peerKeys);
      // Shutting down first means that the output and key file are read after the server has
      // finished with them.
      EXPECT_EQ(ShutDown(*server), 0);

      const std::string& output = server->process->Output();
      // One warning for the whole run, although two connections were logged.
      EXPECT_EQ(Count(output, kWarning + keys.string()), 1u) << output;
      EXPECT_EQ(ModeOf(keys), row.expectedMode);
      if (row.existingMode)
      {
         // rfind with position 0 can match only at the start, so this tests for a prefix.
         EXPECT_EQ(ReadFile(keys).rfind(earlier, 0), 0u) << "appended, not replaced";
      }

      // Two TLS 1.3 connections: five secrets each, the same on both ends.
      const std::vector<std::string> lines = SecretLines(keys);
      EXPECT_EQ(lines, SecretLines(peerKeys));
      ASSERT_EQ(lines.size(), 10u);
      // A label, the 32-byte client random as 64 hex digits, and a secret of 32 to 48 bytes,
      // depending on the cipher suite's hash.
      const std::regex format("[A-Z_0]+ [0-9a-f]{64} [0-9a-f]{64,96}");
      std::multiset<std::string> labels;
      for (const std::string& line : lines)
      {
         EXPECT_TRUE(std::regex_match(line, format)) << line;
         labels.insert(line.substr(0, line.find(' ')));
      }
      // Five labels, each found twice, account for all ten lines and leave no room for another
      // label.
      for (const char* label :
           {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"})
      {
         EXPECT_EQ(labels.count(label), 2u) << label;
      }
   }
}

TEST_F(KeyLogProgramsTest, WithoutAFileNameNothingIsLoggedOrSaid)
{
   const fs::path peerKeys = directory / "peer.keys";
   for (const std::optional<std::string>& value :
        {std::optional<std::string>(), std::optional<std::string>("")})
   {
      SCOPED_TRACE(value ? "empty" : "unset");
      // Taken before the start, so that a key file created under any name in this folder would
      // show up.
      const std::set<fs::path> before = Entries();
      std::optional<Server> server;
      {
         const ScopedVariable serverLog(kVariable, value);
         server.emplace(StartServer());
      }
      ASSERT_TRUE(WaitUntilControllable(*server));
      EchoOnBothPorts(*server, peerKeys);
      EXPECT_EQ(ShutDown(*server), 0);
      // This phrase occurs in both warnings, the one for an opened file and the one for a failure.
      EXPECT_EQ(Count(server->process->Output(), "TLS secrets"), 0u);
      EXPECT_EQ(Count(server->process->Output(), kVariable), 0u);
      // The server's log and the peer's keys are all that is new.
      fs::remove(server->log);
      // Also gives the next round an empty start for the peer's file.
      fs::remove(peerKeys);
      EXPECT_EQ(Entries(), before);
   }
}

TEST_F(KeyLogProgramsTest, AFileThatCannotBeOpenedIsSaidAndTheServerStillServes)
{
   // The missing parent folder makes opening fail, since creating a file does not create its
   // folders.
   const fs::path keys = directory / "no such folder" / "keys";
   std::optional<Server> server;
   {
      const ScopedVariable serverLog(kVariable, keys.string());
      server.emplace(StartServer());
   }
   ASSERT_TRUE(WaitUntilControllable(*server));
   EchoOnBothPorts(*server, directory / "peer.keys");
   EXPECT_EQ(ShutDown(*server), 0);
   // The whole sentence up to its line break must appear exactly once, including the path and the
   // system's reason.
   EXPECT_EQ(Count(server->process->Output(),
                   "Warning: SSLKEYLOGFILE names " + keys.string() +
                       ", which cannot be opened (No such file or directory): no TLS secrets "
                       "are logged\n"),
             1u)
       << server->process->Output();
   EXPECT_FALSE(fs::exists(keys));
}

} // namespace
} // namespace Velmora::Kelvane::ProgramFixture
