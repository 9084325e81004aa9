/*
 * Checks that a named event acts as one event for its holders, in one process or in several, and
 * that its file goes when the last holder does. Tests take names from the fixture, open events
 * with Open or OpenOrFail, and fork children to act as the other processes; a child reports
 * through its exit code which step failed. TearDown unlinks the files of the registered names. The
 * second fixture points XDG_RUNTIME_DIR at a temporary directory, so a test can spoil the events'
 * directory without touching the user's own.
 */
#include <Platform/Sync/NamedEvent.h>

#include <Platform/Sync/FutexEvent.h>
#include <Platform/System/Error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

using Mode = NamedEvent::Mode;

// Each test uses names of its own process, so parallel runs never meet.
std::wstring UniqueName(const char* what)
{
   // The text is plain ASCII, so widening it char by char is exact: process 1234 and "shared" give
   // test.1234.shared.
   const std::string narrow = std::string("test.") + std::to_string(getpid()) + "." + what;
   return std::wstring(narrow.begin(), narrow.end());
}

std::string SegmentPath(const std::wstring& name)
{
   return NamedEvent::FilePath(name);
}

// Makes the file of an event by hand, as another process might have left it.
int MakeEventFile(const std::wstring& name, int flags)
{
   ::mkdir(NamedEvent::Directory().c_str(), 0700);
   // With O_EXCL an existing file makes this fail; with 0 it is opened as it is. The umask still
   // cuts the 0600, so tests that need an exact mode call fchmod. The caller closes the
   // descriptor.
   return ::open(SegmentPath(name).c_str(), O_RDWR | O_CREAT | flags, 0600);
}

bool SegmentExists(const std::wstring& name)
{
   struct stat info = {};
   // A failure of stat for whatever reason counts as absent, not just ENOENT.
   return stat(SegmentPath(name).c_str(), &info) == 0;
}

// A failure is recorded but does not end the test, since the ASSERT macros work only in functions
// returning void.
std::unique_ptr<NamedEvent> OpenOrFail(const std::wstring& name, bool initialState,
                                       Mode mode = Mode::OpenOrCreate)
{
   std::unique_ptr<NamedEvent> event;
   const std::uint32_t error = NamedEvent::Open(name, initialState, mode, event);
   EXPECT_EQ(error, 0u) << "error " << error;
   return event;
}

// Runs `body` in a child process (the test process has no other threads at
// that moment); the child's exit code is body's result.
pid_t Fork(const std::function<int()>& body)
{
   const pid_t pid = fork();
   if (pid == 0)
   {
      // Stays 1 if body throws, which is why the bodies use 2 and 3 for their own failures.
      int code = 1;
      try
      {
         code = body();
      }
      catch (...)
      {
      }
      // _exit skips destructors, atexit handlers and stdio flushing, so the child neither closes
      // its copies of the parent's objects nor reports the parent's test results a second time.
      _exit(code);
   }
   return pid;
}

int ExitCodeOf(pid_t pid)
{
   int status = 0;
   if (waitpid(pid, &status, 0) != pid)
   {
      return -1;
   }
   // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL is 9, so a killed child
   // gives 137.
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class NamedEventTest : public ::testing::Test
{
protected:
   void TearDown() override
   {
      // A file that the last holder already removed makes unlink fail, which does no harm here.
      for (const auto& name : m_names)
      {
         ::unlink(SegmentPath(name).c_str());
      }
   }

   std::wstring Name(const char* what)
   {
      // Registered before the test uses it, so the file is cleaned up even when an ASSERT ends the
      // test early.
      m_names.push_back(UniqueName(what));
      return m_names.back();
   }

   std::vector<std::wstring> m_names;
};

TEST_F(NamedEventTest, NamesAreChecked)
{
   struct Case
   {
      std::wstring name;
      std::uint32_t error;
   };
   // An empty name, a path separator, a space, a character outside ASCII, and a name one character
   // over the limit. None of them may leave an event behind in the output pointer.
   const Case cases[] = {
       {L"", EINVAL},
       {L"a/b", EINVAL},
       {L"a b", EINVAL},
       {L"caf\u00e9", EINVAL},
       {std::wstring(NamedEvent::kMaxNameLength + 1, L'x'), EINVAL},
   };
   for (const Case& c : cases)
   {
      std::unique_ptr<NamedEvent> event;
      EXPECT_EQ(NamedEvent::Open(c.name, false, Mode::OpenOrCreate, event), c.error);
      EXPECT_EQ(event, nullptr);
   }
   // The control tool's private namespace form and the default names.
   const std::wstring instance = Name("inst-1") + L".VelmoraServerShutdown";
   // This name was composed here and not by Name, so TearDown has to be told of it.
   m_names.push_back(instance);
   // The returned pointer is a temporary, so the event is closed again at the end of this
   // statement.
   EXPECT_NE(OpenOrFail(instance, false), nullptr);
   // Only the path is compared; the test opens no event under the server's own name.
   EXPECT_EQ(NamedEvent::FilePath(L"VelmoraServerPauseResume"),
             NamedEvent::Directory() + "/VelmoraServerPauseResume.event");
}

TEST_F(NamedEventTest, OpenExistingFailsWhenNobodyHoldsIt)
{
   const std::wstring name = Name("absent");
   std::unique_ptr<NamedEvent> event;
   EXPECT_EQ(NamedEvent::Open(name, false, Mode::OpenExisting, event),
             static_cast<std::uint32_t>(ENOENT));
   EXPECT_FALSE(SegmentExists(name));
}

TEST_F(NamedEventTest, TwoHoldersInOneProcessShareTheState)
{
   const std::wstring name = Name("shared");
   auto first = OpenOrFail(name, false);
   // OpenExisting succeeds here because first holds the event; without a holder it gives ENOENT.
   auto second = OpenOrFail(name, false, Mode::OpenExisting);
   first->Set();
   EXPECT_EQ(second->Wait(0), kWAIT_OBJECT_0);
   second->Reset();
   EXPECT_EQ(first->Wait(0), kWAIT_TIMEOUT);
   // Closing one of two holders must leave the file to the other; only the second close removes
   // it.
   first.reset();
   EXPECT_TRUE(SegmentExists(name));
   second.reset();
   EXPECT_FALSE(SegmentExists(name));
}

TEST_F(NamedEventTest, ModeIsOwnerOnlyWhateverTheUmask)
{
   const std::wstring name = Name("mode");
   // Under this umask a plain open with 0600 would give 0400, so the check below passes only if
   // the mode is set regardless of the umask. The umask belongs to the whole process, so it is
   // restored at once.
   const mode_t previous = umask(0277);
   auto event = OpenOrFail(name, false);
   umask(previous);
   struct stat info = {};
   ASSERT_EQ(stat(SegmentPath(name).c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NamedEventTest, ASegmentOpenToOthersIsRefused)
{
   const std::wstring name = Name("foreign");
   // O_EXCL ensures that the file is new and that its mode is the one given here.
   const int fd = MakeEventFile(name, O_EXCL);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(fchmod(fd, 0644), 0);
   close(fd);
   std::unique_ptr<NamedEvent> event;
   EXPECT_EQ(NamedEvent::Open(name, false, Mode::OpenOrCreate, event),
             static_cast<std::uint32_t>(EACCES));
}

// The count includes the entries "." and ".." and the descriptor of the listing itself: three open
// descriptors give 6. These extras are the same in each call, so two counts can be compared, but a
// single one is not the true number.
std::size_t OpenDescriptors()
{
   std::size_t count = 0;
   if (DIR* dir = opendir("/proc/self/fd"))
   {
      while (readdir(dir) != nullptr)
      {
         ++count;
      }
      closedir(dir);
   }
   return count;
}

// Every way out of Open, failed or not, and the holder's close, leave the
// process with the descriptors it had.
TEST_F(NamedEventTest, NoPathLeavesADescriptorOpen)
{
   // The stale file has the right mode but no holder; the foreign one differs by being readable to
   // others. They lead Open to different errors, ENOENT and EACCES.
   const std::wstring stale = Name("leak-stale");
   const std::wstring foreign = Name("leak-foreign");
   for (const auto& [name, mode] : {std::pair{stale, 0600}, std::pair{foreign, 0644}})
   {
      const int fd = MakeEventFile(name, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, static_cast<mode_t>(mode)), 0);
      close(fd);
   }
   const std::wstring fresh = Name("leak-fresh");
   const std::wstring missing = Name("leak-missing");

   struct Row
   {
      std::wstring name;
      Mode mode;
      std::uint32_t expected;
   };
   const Row rows[] = {
       {L"bad/name", Mode::OpenOrCreate, EINVAL},
       {missing, Mode::OpenExisting, ENOENT},
       {stale, Mode::OpenExisting, ENOENT},
       {foreign, Mode::OpenOrCreate, EACCES},
       {fresh, Mode::OpenOrCreate, 0},
   };
   // Counted after the prepared files are closed, so the baseline holds nothing of the setup.
   const std::size_t before = OpenDescriptors();
   for (const Row& row : rows)
   {
      std::unique_ptr<NamedEvent> event;
      EXPECT_EQ(NamedEvent::Open(row.name, false, row.mode, event), row.expected)
          << std::string(row.name.begin(), row.name.end());
      // Closes the event of the row that succeeds, so that its holder's descriptors are not taken
      // for a leak.
      event.reset();
      EXPECT_EQ(OpenDescriptors(), before) << std::string(row.name.begin(), row.name.end());
   }
   // Open answered ENOENT for the stale file although it was there, and must also have removed it.
   EXPECT_FALSE(SegmentExists(stale));
   EXPECT_FALSE(SegmentExists(fresh));
}

TEST_F(NamedEventTest, AnotherProcessSeesTheStateItWasCreatedWith)
{
   const std::wstring name = Name("state");
   auto event = OpenOrFail(name, true);
   const pid_t child = Fork(
       [&]
       {
          std::unique_ptr<NamedEvent> mine;
          // The event exists and is set, so the false passed here must be ignored; if it were
          // applied, the wait below would time out and the child would exit with 3.
          if (NamedEvent::Open(name, false, Mode::OpenOrCreate, mine) != 0)
          {
             return 2;
          }
          if (mine->Wait(0) != kWAIT_OBJECT_0)
          {
             return 3;
          }
          mine->Reset();
          return 0;
       });
   // Waiting for the child first ensures that its Reset came before the parent looks at the state.
   EXPECT_EQ(ExitCodeOf(child), 0);
   EXPECT_EQ(event->Wait(0), kWAIT_TIMEOUT);
}

TEST_F(NamedEventTest, ASetInAnotherProcessWakesAWaitAnyOverBothKinds)
{
   const std::wstring name = Name("wake");
   auto named = OpenOrFail(name, false);
   FutexEvent local;
   const pid_t child = Fork(
       [&]
       {
          std::unique_ptr<NamedEvent> mine;
          if (NamedEvent::Open(name, false, Mode::OpenExisting, mine) != 0)
          {
             return 2;
          }
          // Set only once the parent sleeps, so the shared wake-up is what
          // releases it.
          while (mine->Ref().Word()->waiters.load() == 0)
          {
             sched_yield();
          }
          return mine->Set() == 0 ? 0 : 3;
       });
   // The local event is never set, so the only right answer is index 1, the named one. Mixing the
   // kinds shows that one wait can sleep on a private and a shared word together.
   const EventRef events[] = {local.Ref(), named->Ref()};
   EXPECT_EQ(WaitAny(events, 60'000), kWAIT_OBJECT_0 + 1);
   EXPECT_EQ(ExitCodeOf(child), 0);
}

// A setter that dies between its store and its wake-up: the sleeper's capped
// sleep notices the new state without any wake-up.
TEST_F(NamedEventTest, AStoreWithoutAWakeUpIsNoticedAnyway)
{
   const std::wstring name = Name("lostwake");
   auto event = OpenOrFail(name, false);
   // Starts as a failure, so a wait that never stored its result cannot pass.
   std::uint32_t result = kWAIT_FAILED;
   std::thread waiter([&] { result = event->Wait(60'000); });
   EventWord& word = *event->Ref().Word();
   // The store must come after the waiter has registered itself, or Wait could see the signal on
   // entry and the test would prove nothing about sleeping.
   while (word.waiters.load() == 0 || (word.state.load() & 2) == 0)
   {
      std::this_thread::yield();
   }
   // fetch_or keeps the other bits, so a state of 2 becomes 3. Calling Set here would also wake
   // the waiter and defeat the test.
   word.state.fetch_or(1); // signalled, but nobody is woken
   // The join orders the waiter's write of result before the read below, and keeps the event alive
   // until the wait is over.
   waiter.join();
   EXPECT_EQ(result, kWAIT_OBJECT_0);
}

TEST_F(NamedEventTest, NothingIsLeftAfterTheLastHolderCloses)
{
   const std::wstring name = Name("last");
   auto event = OpenOrFail(name, false);
   const pid_t child = Fork(
       [&]
       {
          std::unique_ptr<NamedEvent> mine;
          // mine is destroyed when the lambda returns, so the child closes properly as a second
          // holder and must not take the file with it.
          return NamedEvent::Open(name, false, Mode::OpenExisting, mine) == 0 ? 0 : 2;
       });
   EXPECT_EQ(ExitCodeOf(child), 0);
   EXPECT_TRUE(SegmentExists(name)); // the parent still holds it
   event.reset();
   EXPECT_FALSE(SegmentExists(name));
}

// A child that opens the event, sets `ready` (a second named event) and then
// waits to be killed.
pid_t ForkHolder(const std::wstring& name, bool initialState, const std::wstring& ready)
{
   // Once both events are open the child never returns, so the caller has to kill it and collect
   // it with ExitCodeOf. The caller must also hold the ready event before the fork, as the child
   // opens it with OpenExisting.
   return Fork(
       [&]
       {
          std::unique_ptr<NamedEvent> mine;
          std::unique_ptr<NamedEvent> signal;
          if (NamedEvent::Open(name, initialState, Mode::OpenOrCreate, mine) != 0 ||
              NamedEvent::Open(ready, false, Mode::OpenExisting, signal) != 0)
          {
             return 2;
          }
          // Set after the first event is open, so a parent woken by it knows that the child is a
          // holder.
          signal->Set();
          for (;;)
          {
             // pause returns after a handled signal, hence the loop.
             pause();
          }
       });
}

TEST_F(NamedEventTest, AKilledHolderDoesNotKeepTheEventAlive)
{
   const std::wstring name = Name("killed");
   const std::wstring readyName = Name("killed-ready");
   auto ready = OpenOrFail(readyName, false);
   auto event = OpenOrFail(name, false);
   const pid_t child = ForkHolder(name, false, readyName);
   ASSERT_EQ(ready->Wait(60'000), kWAIT_OBJECT_0);
   // SIGKILL lets no destructor run, so the child's hold can end only through the kernel's cleanup
   // of the process.
   kill(child, SIGKILL);
   // The child must be gone before the parent closes; otherwise the parent would not be the last
   // holder.
   EXPECT_EQ(ExitCodeOf(child), 128 + SIGKILL);
   event.reset();
   EXPECT_FALSE(SegmentExists(name));
}

TEST_F(NamedEventTest, TheStateOfADeadSoleHolderIsNotInherited)
{
   const std::wstring name = Name("stale");
   const std::wstring readyName = Name("stale-ready");
   auto ready = OpenOrFail(readyName, false);
   for (const Mode mode : {Mode::OpenExisting, Mode::OpenOrCreate})
   {
      // The first round leaves ready set; without the reset, the second round's wait would return
      // before the new child holds the event.
      ready->Reset();
      // Created as set, so an inherited state would show up against the false passed to Open
      // below.
      const pid_t child = ForkHolder(name, true, readyName);
      ASSERT_EQ(ready->Wait(60'000), kWAIT_OBJECT_0);
      kill(child, SIGKILL);
      EXPECT_EQ(ExitCodeOf(child), 128 + SIGKILL);
      EXPECT_TRUE(SegmentExists(name)); // left behind by the dead process

      std::unique_ptr<NamedEvent> event;
      const std::uint32_t error = NamedEvent::Open(name, false, mode, event);
      if (mode == Mode::OpenExisting)
      {
         EXPECT_EQ(error, static_cast<std::uint32_t>(ENOENT));
         // The refused open clears the dead holder's file away, so the second round's child starts
         // with a new one.
         EXPECT_FALSE(SegmentExists(name));
      }
      else
      {
         ASSERT_EQ(error, 0u);
         EXPECT_EQ(event->Wait(0), kWAIT_TIMEOUT); // fresh, not the dead one's "set"
         event.reset();
         EXPECT_FALSE(SegmentExists(name));
      }
   }
}

// The events' directory is the user's alone: made 0700 when missing, and a
// directory that another user could have made (or could enter) is refused,
// with a description that names it and what is wrong with it.
class NamedEventDirectoryTest : public NamedEventTest
{
protected:
   void SetUp() override
   {
      // mkdtemp writes the final name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char pattern[] = "/tmp/velmora-named-event-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      m_runtime = pattern;
      const char* previous = std::getenv("XDG_RUNTIME_DIR");
      // Copied, because the setenv below may invalidate the pointer from getenv.
      m_previous = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
      ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
   }

   void TearDown() override
   {
      // Runs while the variable still points at the temporary directory, since the paths to unlink
      // are derived from it.
      NamedEventTest::TearDown();
      if (m_previous)
      {
         ::setenv("XDG_RUNTIME_DIR", m_previous->c_str(), 1);
      }
      else
      {
         ::unsetenv("XDG_RUNTIME_DIR");
      }
      std::filesystem::remove_all(m_runtime);
   }

   std::string m_runtime;
   // Empty optional means that the variable was not set, which TearDown restores with unsetenv; an
   // empty string would be a different state.
   std::optional<std::string> m_previous;
};

TEST_F(NamedEventDirectoryTest, TheDirectoryIsMadePrivate)
{
   const std::wstring name = Name("private");
   // With no umask to help, the 0700 checked below has to come from the code that makes the
   // directory.
   const mode_t previous = umask(0);
   auto event = OpenOrFail(name, false);
   umask(previous);
   EXPECT_EQ(NamedEvent::Directory(), m_runtime + "/velmora");
   struct stat info = {};
   // lstat does not follow links, so a symbolic link in this place would not pass as a directory.
   ASSERT_EQ(lstat((m_runtime + "/velmora").c_str(), &info), 0);
   EXPECT_TRUE(S_ISDIR(info.st_mode));
   EXPECT_EQ(info.st_mode & 0777, 0700u);
   EXPECT_TRUE(SegmentExists(name));
}

TEST_F(NamedEventDirectoryTest, ADirectoryThatIsNotThisUsersAloneIsRefusedAndDescribed)
{
   const std::string directory = m_runtime + "/velmora";
   const std::wstring name = Name("refused");
   struct Row
   {
      const char* what;
      // Returns false if the directory could not be made, as happens to the last row without root.
      std::function<bool()> make;
      const char* described;
   };
   const Row rows[] = {
       {"open to others",
        [&]
        { return ::mkdir(directory.c_str(), 0700) == 0 && ::chmod(directory.c_str(), 0755) == 0; },
        "is open to other users (mode 0755, not 0700)"},
       {"a link to a private directory",
        [&]
        {
           // The target is itself a private directory, so the link is the one thing that can be
           // refused.
           const std::string target = m_runtime + "/elsewhere";
           return ::mkdir(target.c_str(), 0700) == 0 &&
                  ::symlink(target.c_str(), directory.c_str()) == 0;
        },
        "is a symbolic link"},
       {"another user's",
        [&]
        {
           // Only root can give a directory away.
           return ::geteuid() == 0 && ::mkdir(directory.c_str(), 0700) == 0 &&
                  ::chown(directory.c_str(), 65534, 65534) == 0;
        },
        "belongs to "},
   };
   for (const Row& row : rows)
   {
      // Removes what the row before left; for a link this takes the link and not its target.
      std::filesystem::remove_all(directory);
      if (!row.make())
      {
         EXPECT_NE(::geteuid(), 0u) << row.what;
         continue; // (not root: no directory of another user to be had)
      }
      // OpenExisting has to report EACCES too: a refused directory must not look like an event
      // that is merely absent.
      for (const Mode mode : {Mode::OpenOrCreate, Mode::OpenExisting})
      {
         std::unique_ptr<NamedEvent> event;
         const std::uint32_t error = NamedEvent::Open(name, false, mode, event);
         EXPECT_EQ(error, static_cast<std::uint32_t>(EACCES)) << row.what;
         const std::string described = NamedEvent::DescribeFailure(name, error);
         EXPECT_NE(described.find(directory), std::string::npos) << described;
         EXPECT_NE(described.find(row.described), std::string::npos) << described;
      }
   }
   std::filesystem::remove_all(directory);
}

// A file of another user in the event's place is refused, and named with
// its owner. Only root can make one.
TEST_F(NamedEventDirectoryTest, AnotherUsersEventFileIsNamedWithItsOwner)
{
   if (::geteuid() != 0)
   {
      GTEST_SKIP() << "only root can make a file of another user";
   }
   const std::wstring name = Name("owned");
   // The file is made without access for others, so its owner is what Open has to object to.
   const int fd = MakeEventFile(name, O_EXCL);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(fchown(fd, 65534, 65534), 0);
   close(fd);
   std::unique_ptr<NamedEvent> event;
   const std::uint32_t error = NamedEvent::Open(name, false, Mode::OpenOrCreate, event);
   EXPECT_EQ(error, static_cast<std::uint32_t>(EACCES));
   const std::string described = NamedEvent::DescribeFailure(name, error);
   EXPECT_NE(described.find(SegmentPath(name) + " belongs to "), std::string::npos) << described;
   // The numeric id must appear whether or not the system has a user name for it.
   EXPECT_NE(described.find("65534"), std::string::npos) << described;
}

} // namespace
} // namespace Velmora::Platform
