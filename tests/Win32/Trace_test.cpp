#include <Win32/Exception.h>

#include <Platform/Sync/NativeThread.h>
#include <Platform/System/DebuggerChannel.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace Velmora::Win32
{
namespace
{

// Written each time the log is opened, also when the file already has content. Like every line in
// the file it ends in CR LF, while console and debugger lines end in LF alone.
const std::string kBannerLine = "****************New Log*****************\r\n";

std::string ReadFile(const std::string& path)
{
   // A file that cannot be opened yields an empty string, the same as an empty file. The link and
   // pipe test relies on this where no target exists.
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

// Each test traces into a log file of its own.
class TraceTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      // The process id and the test name keep parallel runs and neighbouring tests out of each
      // other's files.
      m_path = ::testing::TempDir() + "velmora-trace-" + std::to_string(getpid()) + "-" +
               info->name() + ".log";
      std::remove(m_path.c_str());
      m_previous = GetLogFileName();
      SetLogFileName(m_path);
   }

   void TearDown() override
   {
      // The name is switched back before the file is removed, so that the log is no longer open on
      // it.
      SetLogFileName(m_previous);
      std::remove(m_path.c_str());
   }

   // Holds only for lines written by the thread that calls it, since the id is looked up at the
   // time of the call.
   std::string Prefix() const { return std::to_string(Platform::CurrentThreadId()) + ": "; }

   std::string m_path;
   std::string m_previous;
};

TEST_F(TraceTest, EachDestinationGetsThePrefixedLine)
{
   Platform::DebuggerCapture debugger;
   ::testing::internal::CaptureStdout();
   Output(L"abc");
   Output(L"");
   // The first two escaped bytes are valid UTF-8 and pass through unchanged. The lone 0xFF is not,
   // and arrives as EF BF BD, the encoding of U+FFFD.
   Output(std::string_view("caf\xc3\xa9 \xff"));
   const std::string console = ::testing::internal::GetCapturedStdout();

   const std::string p = Prefix();
   const std::string lines = p + "abc\n" + p + "\n" + p + "caf\xc3\xa9 \xef\xbf\xbd\n";
   EXPECT_EQ(console, lines);
   EXPECT_EQ(debugger.Text(), lines);
   EXPECT_EQ(ReadFile(m_path),
             kBannerLine + p + "abc\r\n" + p + "\r\n" + p + "caf\xc3\xa9 \xef\xbf\xbd\r\n");
}

TEST_F(TraceTest, TheBannerComesOncePerOpenAndOldContentStays)
{
   {
      std::ofstream existing(m_path, std::ios::binary);
      existing << "earlier run\r\n";
   }
   ::testing::internal::CaptureStdout();
   Output(L"first");
   Output(L"second");
   SetLogFileName(m_path); // closes; the next line opens again, as a new run would
   Output(L"third");
   ::testing::internal::GetCapturedStdout();
   const std::string p = Prefix();
   EXPECT_EQ(ReadFile(m_path), "earlier run\r\n" + kBannerLine + p + "first\r\n" + p +
                                   "second\r\n" + kBannerLine + p + "third\r\n");
}

TEST_F(TraceTest, AReopenAfterARenameGoesOnInANewFileAtThePath)
{
   const std::string rotated = m_path + ".1";
   const mode_t previousMask = umask(022);
   ::testing::internal::CaptureStdout();
   Output(L"before the rotation");
   ASSERT_EQ(std::rename(m_path.c_str(), rotated.c_str()), 0);
   Output(L"still into the renamed file");
   EXPECT_EQ(ReopenLogFile(), "");
   Output(L"after the reopen");
   // Reopened while the file is there: appended to, not created again.
   EXPECT_EQ(ReopenLogFile(), "");
   Output(L"appended");
   ::testing::internal::GetCapturedStdout();
   umask(previousMask);

   const std::string p = Prefix();
   EXPECT_EQ(ReadFile(rotated),
             kBannerLine + p + "before the rotation\r\n" + p + "still into the renamed file\r\n");
   EXPECT_EQ(ReadFile(m_path),
             kBannerLine + p + "after the reopen\r\n" + kBannerLine + p + "appended\r\n");
   struct stat status = {};
   ASSERT_EQ(stat(m_path.c_str(), &status), 0);
   EXPECT_EQ(status.st_mode & 0777, 0600u);
   EXPECT_EQ(GetLogFileName(), m_path);
   std::remove(rotated.c_str());
}

// A reopen that fails (here a link planted at the path; at the descriptor
// limit it is "Too many open files") keeps the file open before, so no line
// is lost, and says why.
TEST_F(TraceTest, AFailedReopenKeepsThePreviousFile)
{
   const std::string rotated = m_path + ".1";
   ::testing::internal::CaptureStdout();
   Output(L"before");
   ASSERT_EQ(std::rename(m_path.c_str(), rotated.c_str()), 0);
   ASSERT_EQ(::symlink(rotated.c_str(), m_path.c_str()), 0);
   EXPECT_EQ(ReopenLogFile(), "it is a symbolic link");
   Output(L"after the failed reopen");
   ::testing::internal::GetCapturedStdout();
   ::unlink(m_path.c_str());

   const std::string p = Prefix();
   EXPECT_EQ(ReadFile(rotated), kBannerLine + p + "before\r\n" + p + "after the failed reopen\r\n");
   std::remove(rotated.c_str());
}

TEST_F(TraceTest, AnUnopenableLogDoesNotStopTheOtherDestinations)
{
   SetLogFileName("/nonexistent-velmora-dir/x/Velmora.log");
   Platform::DebuggerCapture debugger;
   ::testing::internal::CaptureStdout();
   ::testing::internal::CaptureStderr();
   Output(L"still here");
   // Further lines show that the failure is reported once and not again for each line.
   Output(L"and here");
   Output(L"and here too");
   const std::string errors = ::testing::internal::GetCapturedStderr();
   const std::string console = ::testing::internal::GetCapturedStdout();
   const std::string lines =
       Prefix() + "still here\n" + Prefix() + "and here\n" + Prefix() + "and here too\n";
   EXPECT_EQ(console, lines);
   EXPECT_EQ(debugger.Text(), lines);
   // Exactly one line, naming the file and the reason.
   EXPECT_EQ(errors, "Cannot open the log file /nonexistent-velmora-dir/x/Velmora.log: " +
                         std::string(std::strerror(ENOENT)) +
                         "; the trace goes to the console only\n");
}

TEST_F(TraceTest, ANewLogFileIsPrivateAndAnExistingOneKeepsItsMode)
{
   struct Case
   {
      bool exists;
      mode_t before;
      mode_t after;
   };
   // For a missing file the middle value is unused. The two existing files have different modes,
   // so forcing either one on the file would fail the other case.
   const Case cases[] = {{false, 0, 0600}, {true, 0644, 0644}, {true, 0640, 0640}};
   // A umask that would let a careless create make the file world-readable.
   const mode_t previousMask = umask(022);
   for (const Case& c : cases)
   {
      std::remove(m_path.c_str());
      if (c.exists)
      {
         std::ofstream(m_path) << "earlier\n";
         // The mode is set explicitly because the stream creates the file under the umask; chmod
         // is not subject to it.
         ASSERT_EQ(chmod(m_path.c_str(), c.before), 0);
      }
      SetLogFileName(m_path);
      ::testing::internal::CaptureStdout();
      Output(L"line");
      ::testing::internal::GetCapturedStdout();
      struct stat status = {};
      ASSERT_EQ(stat(m_path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, c.after) << "existing: " << c.exists;
      // A search and not a comparison of the whole text, because the banner and, for existing
      // files, the earlier content come first.
      EXPECT_NE(ReadFile(m_path).find(Prefix() + "line\r\n"), std::string::npos);
   }
   umask(previousMask);
}

// A name that leads elsewhere, to a pipe, or to another user's file is not
// written to: the console carries the trace and standard error says why.
TEST_F(TraceTest, ALinkAPipeOrAnotherUsersFileIsNotUsedAsTheLog)
{
   // Where the links point. It must stay empty or absent, whatever is traced.
   const std::string target = m_path + ".target";
   struct Case
   {
      const char* name;
      const char* reason;
      // Giving a file away takes a privileged test run.
      bool needsRoot;
      void (*make)(const std::string& path, const std::string& target);
   };
   const Case cases[] = {
       {"link", "it is a symbolic link", false,
        [](const std::string& path, const std::string& to)
        {
           // The target exists and is empty, so anything written through the link would show up in
           // it. The dangling case leaves the target out, so a file created through the link would
           // show up as well if it received text.
           std::ofstream(to) << "";
           ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0);
        }},
       {"dangling link", "it is a symbolic link", false,
        [](const std::string& path, const std::string& to)
        { ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0); }},
       {"another user's file", "it belongs to another user", true,
        [](const std::string& path, const std::string&)
        {
           std::ofstream(path) << "";
           ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }},
       {"pipe", "it is not a regular file", false,
        [](const std::string& path, const std::string&)
        { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // Only root may give a file to another user, so without that right the case is passed over
      // and the others still run.
      if (c.needsRoot && geteuid() != 0)
      {
         continue;
      }
      std::remove(m_path.c_str());
      std::remove(target.c_str());
      c.make(m_path, target);
      // Setting the name again also makes the next line try to open the log anew, so each case
      // gets its own error message.
      SetLogFileName(m_path);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      Output(L"not for the log");
      const std::string errors = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), Prefix() + "not for the log\n");
      EXPECT_EQ(errors, "Cannot open the log file " + m_path + ": " + c.reason +
                            "; the trace goes to the console only\n");
      EXPECT_EQ(ReadFile(target), "");
      struct stat status = {};
      // lstat looks at the name itself and does not follow a link; stat would fail on the dangling
      // one. The size is then checked only for the regular file of the other user, as links and
      // pipes have no content of their own to compare.
      ASSERT_EQ(lstat(m_path.c_str(), &status), 0);
      if (S_ISREG(status.st_mode))
      {
         EXPECT_EQ(status.st_size, 0);
      }
   }
   SetLogFileName(m_path);
   std::remove(m_path.c_str());
   std::remove(target.c_str());
}

// Lines of concurrent threads never interleave, and every one arrives (run
// under ThreadSanitizer).
TEST_F(TraceTest, ConcurrentLinesStayWhole)
{
   constexpr int kThreads = 8;
   constexpr int kLines = 200;
   // Long lines give a write that is split into parts more chance to be caught interleaving.
   const std::string filler(100, 'x');
   Platform::DebuggerCapture debugger;
   ::testing::internal::CaptureStdout();
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back(
          [&, t]
          {
             for (int i = 0; i < kLines; ++i)
             {
                Output("T" + std::to_string(t) + "-" + std::to_string(i) + "-" + filler);
             }
          });
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   const std::string console = ::testing::internal::GetCapturedStdout();

   // Takes the text apart line by line and expects each thread's numbers to run from 0 without a
   // gap. The order between threads is left open; a torn, lost, repeated or reordered line breaks
   // the match with next[t].
   auto check = [&](const std::string& text, const std::string& end)
   {
      std::vector<int> next(kThreads, 0);
      std::size_t position = 0;
      int count = 0;
      while (position < text.size())
      {
         const std::size_t stop = text.find(end, position);
         ASSERT_NE(stop, std::string::npos);
         const std::string line = text.substr(position, stop - position);
         position = stop + end.size();
         const std::size_t colon = line.find(": T");
         ASSERT_NE(colon, std::string::npos) << line;
         // In "812: T3-17-xxx" the colon is at 3, so parsing starts at 6 and stops at the dash,
         // giving thread 3. The text from 5 on, "T3-17-xxx", is what gets compared; the thread id
         // before it is not known here.
         const int t = std::stoi(line.substr(colon + 3));
         const std::string expected =
             "T" + std::to_string(t) + "-" + std::to_string(next[t]) + "-" + filler;
         ASSERT_EQ(line.substr(colon + 2), expected);
         ++next[t];
         ++count;
      }
      // The sequence check alone would miss lines lost at the end of a thread's run; the total of
      // 8 * 200 = 1600 catches them.
      EXPECT_EQ(count, kThreads * kLines);
   };
   check(console, "\n");
   check(debugger.Text(), "\n");
   const std::string log = ReadFile(m_path);
   // Searching backwards from position 0 can match only there, so this tests that the log begins
   // with the banner. It is cut off before the check, as it has no thread number to parse.
   ASSERT_EQ(log.rfind(kBannerLine, 0), 0u);
   check(log.substr(kBannerLine.size()), "\r\n");
}

} // namespace
} // namespace Velmora::Win32
