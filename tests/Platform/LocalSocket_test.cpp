// Local sockets: the listener makes its directory 0700 and its socket 0600,
// refuses a directory others may enter (or a link, or a file) without
// touching its mode, replaces a socket that a dead process left behind but
// not one a running process accepts on, removes only its own socket, and
// hands over only callers of its own user; a blocked Accept ends on Wake.

#include <Platform/Files/LocalSocket.h>

#include <Platform/System/Error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path)
{
   struct stat info = {};
   EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
   return info.st_mode & 07777;
}

bool IsSocket(const fs::path& path)
{
   struct stat info = {};
   return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Binds a socket at `path` and closes it without removing the file: what a
// killed process leaves behind. Nobody accepts on it.
void LeaveStaleSocket(const std::string& path)
{
   const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
   sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
   ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

class LocalSocketTest : public ::testing::Test
{
protected:
   LocalSocketTest()
       : root(fs::temp_directory_path() /
              ("velmora-local-" + std::to_string(::getpid()) + "-" + std::to_string(next++))),
         directory(root / "sockets"), path((directory / "unit.sock").string())
   {
      fs::create_directories(root);
   }

   ~LocalSocketTest() override
   {
      std::error_code ignored;
      fs::remove_all(root, ignored);
   }

   // Connects to `path` and reads what the listener's side writes.
   static std::string Ask(const std::string& at)
   {
      FileDescriptor socket;
      EXPECT_EQ(ConnectLocal(at, socket), 0U);
      EXPECT_TRUE(PeerIsThisUser(socket));
      std::string text;
      EXPECT_EQ(ReadToEnd(socket, text, 5000), 0U);
      return text;
   }

   // Accepts one caller on `listener` and answers it with `text`.
   static void Answer(LocalListener& listener, const std::string& text)
   {
      FileDescriptor caller;
      ASSERT_EQ(listener.Accept(10000, caller), 0U);
      EXPECT_EQ(WriteText(caller, text, 5000), 0U);
   }

   // A caller at `path` reads `text`, which `listener` answers it with.
   void ExpectAnswered(LocalListener& listener, const std::string& text) const
   {
      std::thread server([&] { Answer(listener, text); });
      EXPECT_EQ(Ask(path), text);
      server.join();
   }

   static inline int next = 0;
   fs::path root;
   fs::path directory;
   std::string path;
};

TEST_F(LocalSocketTest, ACallerReadsWhatTheListenerWritesAndCloseRemovesTheSocket)
{
   LocalListener listener;
   LocalListenStep failed = LocalListenStep::Bind;
   ASSERT_EQ(listener.Open(path, failed), 0U);
   EXPECT_EQ(failed, LocalListenStep::None);
   EXPECT_TRUE(listener.IsOpen());
   EXPECT_EQ(ModeOf(directory), 0700U);
   EXPECT_EQ(ModeOf(path), 0600U);
   EXPECT_TRUE(IsSocket(path));

   // More than one receive's worth, so that the reader has to loop.
   const std::string text(100000, 'x');
   ExpectAnswered(listener, text);

   listener.Close();
   EXPECT_FALSE(listener.IsOpen());
   EXPECT_FALSE(fs::exists(path));
   FileDescriptor socket;
   EXPECT_EQ(ConnectLocal(path, socket), static_cast<std::uint32_t>(ENOENT));
   EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ENOENT));
   EXPECT_FALSE(socket);
}

TEST_F(LocalSocketTest, OnlyAPrivateDirectoryOfThisUserIsAccepted)
{
   struct Row
   {
      const char* what;
      std::function<void(const fs::path&)> make;
      LocalListenStep step;
   };
   const fs::perms rwx = fs::perms::owner_all;
   const Row rows[] = {
       {"group may enter",
        [&](const fs::path& d)
        {
           fs::create_directory(d);
           fs::permissions(d, rwx | fs::perms::group_read | fs::perms::group_exec);
        },
        LocalListenStep::DirectoryNotPrivate},
       {"others may pass",
        [&](const fs::path& d)
        {
           fs::create_directory(d);
           fs::permissions(d, rwx | fs::perms::others_exec);
        },
        LocalListenStep::DirectoryNotPrivate},
       {"a link to a private directory",
        [&](const fs::path& d)
        {
           fs::create_directory(d.string() + "-target");
           fs::permissions(d.string() + "-target", rwx);
           fs::create_directory_symlink(d.string() + "-target", d);
        },
        LocalListenStep::DirectoryNotPrivate},
       {"a file", [](const fs::path& d) { std::fclose(std::fopen(d.c_str(), "w")); },
        LocalListenStep::DirectoryNotPrivate},
       {"its parent is missing", [](const fs::path&) {}, LocalListenStep::MakeDirectory},
       {"private already",
        [&](const fs::path& d)
        {
           fs::create_directory(d);
           fs::permissions(d, rwx);
        },
        LocalListenStep::None},
   };
   int index = 0;
   for (const Row& row : rows)
   {
      SCOPED_TRACE(row.what);
      const fs::path d = root / ("d" + std::to_string(index++));
      const bool missingParent = row.step == LocalListenStep::MakeDirectory;
      const fs::path socketDirectory = missingParent ? d / "below" : d;
      row.make(d);
      const mode_t before = missingParent ? 0 : ModeOf(d);
      const std::string at = (socketDirectory / "s.sock").string();

      LocalListener listener;
      LocalListenStep failed = LocalListenStep::Bind;
      const std::uint32_t error = listener.Open(at, failed);
      const std::uint32_t lastError = GetLastError();
      EXPECT_EQ(failed, row.step);
      EXPECT_EQ(listener.IsOpen(), row.step == LocalListenStep::None);
      EXPECT_EQ(fs::exists(at), row.step == LocalListenStep::None);
      if (row.step == LocalListenStep::None)
      {
         EXPECT_EQ(error, 0U);
      }
      else
      {
         EXPECT_EQ(error, row.step == LocalListenStep::MakeDirectory
                              ? static_cast<std::uint32_t>(ENOENT)
                              : static_cast<std::uint32_t>(EACCES));
         EXPECT_EQ(lastError, error);
      }
      // A directory it did not make is never widened nor narrowed.
      if (!missingParent)
      {
         EXPECT_EQ(ModeOf(d), before);
      }
   }
}

TEST_F(LocalSocketTest, APathTooLongForASocketAddressIsRefusedOnBothSides)
{
   fs::create_directory(directory);
   fs::permissions(directory, fs::perms::owner_all);
   const std::string at = (directory / (std::string(200, 'n') + ".sock")).string();
   LocalListener listener;
   LocalListenStep failed = LocalListenStep::None;
   EXPECT_EQ(listener.Open(at, failed), static_cast<std::uint32_t>(ENAMETOOLONG));
   EXPECT_EQ(failed, LocalListenStep::PathTooLong);
   FileDescriptor socket;
   EXPECT_EQ(ConnectLocal(at, socket), static_cast<std::uint32_t>(ENAMETOOLONG));
}

TEST_F(LocalSocketTest, ASocketLeftByADeadProcessIsReplaced)
{
   fs::create_directory(directory);
   fs::permissions(directory, fs::perms::owner_all);
   LeaveStaleSocket(path);
   ASSERT_TRUE(IsSocket(path));
   FileDescriptor socket;
   EXPECT_EQ(ConnectLocal(path, socket), static_cast<std::uint32_t>(ECONNREFUSED));

   LocalListener listener;
   LocalListenStep failed = LocalListenStep::Bind;
   ASSERT_EQ(listener.Open(path, failed), 0U);
   EXPECT_EQ(ModeOf(path), 0600U);
   ExpectAnswered(listener, "fresh\n");
}

TEST_F(LocalSocketTest, ASocketARunningListenerAcceptsOnIsLeftToIt)
{
   LocalListener first;
   LocalListenStep failed = LocalListenStep::None;
   ASSERT_EQ(first.Open(path, failed), 0U);
   {
      LocalListener second;
      EXPECT_EQ(second.Open(path, failed), static_cast<std::uint32_t>(EADDRINUSE));
      EXPECT_EQ(failed, LocalListenStep::AlreadyServed);
      EXPECT_FALSE(second.IsOpen());
      // Its Close (the destructor) must not remove the first one's socket.
   }
   ASSERT_TRUE(IsSocket(path));
   // The probe's connection is waiting in the backlog; take it first.
   FileDescriptor probe;
   ASSERT_EQ(first.Accept(10000, probe), 0U);
   ExpectAnswered(first, "first\n");
}

TEST_F(LocalSocketTest, CloseLeavesASocketThatIsNoLongerItsOwn)
{
   LocalListener listener;
   LocalListenStep failed = LocalListenStep::None;
   ASSERT_EQ(listener.Open(path, failed), 0U);
   // Somebody removed ours and bound another at the same path.
   ASSERT_EQ(::unlink(path.c_str()), 0);
   LeaveStaleSocket(path);
   listener.Close();
   EXPECT_TRUE(IsSocket(path));
   listener.Close();
   EXPECT_TRUE(IsSocket(path));
}

TEST_F(LocalSocketTest, AcceptEndsAfterItsTimeOutAndForEverOnceWoken)
{
   LocalListener listener;
   LocalListenStep failed = LocalListenStep::None;
   ASSERT_EQ(listener.Open(path, failed), 0U);
   FileDescriptor caller;
   EXPECT_EQ(listener.Accept(10, caller), static_cast<std::uint32_t>(ETIME));
   EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ETIME));

   // A wait without a limit ends when another thread wakes the listener.
   std::uint32_t woken = 0;
   std::thread accepting([&] { woken = listener.Accept(-1, caller); });
   listener.Wake();
   accepting.join();
   EXPECT_EQ(woken, static_cast<std::uint32_t>(ECANCELED));
   EXPECT_FALSE(caller);
   // And stays woken, even with a caller waiting.
   FileDescriptor socket;
   ASSERT_EQ(ConnectLocal(path, socket), 0U);
   EXPECT_EQ(listener.Accept(10000, caller), static_cast<std::uint32_t>(ECANCELED));
   // A closed listener has nothing to wait for.
   listener.Close();
   EXPECT_EQ(listener.Accept(-1, caller), static_cast<std::uint32_t>(EBADF));
}

TEST_F(LocalSocketTest, ACallerOfAnotherUserIsNotHandedOver)
{
   if (::geteuid() != 0)
   {
      GTEST_SKIP() << "needs root to connect as another user";
   }
   LocalListener listener;
   LocalListenStep failed = LocalListenStep::None;
   ASSERT_EQ(listener.Open(path, failed), 0U);
   // Let the other user reach the socket, as a misconfigured system might.
   fs::permissions(root, fs::perms::all);
   fs::permissions(directory, fs::perms::owner_all | fs::perms::others_exec);
   fs::permissions(path, fs::perms::all);

   const pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0)
   {
      // Exit 0: connected as the other user and found the listener is not one of its own.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      {
         ::_exit(2);
      }
      FileDescriptor socket;
      if (ConnectLocal(path, socket) != 0)
      {
         ::_exit(3);
      }
      ::_exit(PeerIsThisUser(socket) ? 4 : 0);
   }
   FileDescriptor caller;
   EXPECT_EQ(listener.Accept(10000, caller), static_cast<std::uint32_t>(EACCES));
   EXPECT_FALSE(caller);
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UserRuntimeDirectoryTest, ItIsTheRuntimeDirectoryOnlyWhenThatIsAnAbsolutePath)
{
   const char* previous = std::getenv("XDG_RUNTIME_DIR");
   const std::string saved = previous != nullptr ? previous : "";
   const std::string fallback = "/tmp/svc-" + std::to_string(::geteuid());
   struct Row
   {
      const char* value;
      std::string expected;
   };
   for (const Row& row : {Row{"/run/user/7", "/run/user/7/svc"}, Row{"relative/dir", fallback},
                          Row{"", fallback}, Row{nullptr, fallback}})
   {
      SCOPED_TRACE(row.value != nullptr ? row.value : "(unset)");
      if (row.value != nullptr)
      {
         ::setenv("XDG_RUNTIME_DIR", row.value, 1);
      }
      else
      {
         ::unsetenv("XDG_RUNTIME_DIR");
      }
      EXPECT_EQ(UserRuntimeDirectory("svc"), row.expected);
   }
   if (previous != nullptr)
   {
      ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
   }
   else
   {
      ::unsetenv("XDG_RUNTIME_DIR");
   }
}

} // namespace
} // namespace Velmora::Platform
