/*
 * Builds the path of a per-user directory, makes it when asked and decides whether it is the
 * user's alone. The check and the description for a person apply the same test, so the text agrees
 * with the refusal. The two examine the directory separately, so a change in between can leave the
 * text empty.
 */
#include <Platform/Files/PrivateDirectory.h>

#include <Platform/System/Error.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{

namespace
{

bool IsPrivate(const struct stat& info) noexcept
{
   // The mask covers the group and other bits: 0700 and 0500 pass, while 0750 leaves 050 and
   // fails. Callers fill `info` with lstat, so a link fails the first test even when it points to
   // a directory.
   return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::uint32_t Fail(PrivateDirectoryStep step, int error, PrivateDirectoryStep& failed) noexcept
{
   failed = step;
   SetLastError(static_cast<std::uint32_t>(error));
   return static_cast<std::uint32_t>(error);
}

} // namespace

std::string UserRuntimeDirectory(const std::string& name)
{
   // The environment is read, never changed, by this program.
   // NOLINTNEXTLINE(concurrency-mt-unsafe)
   const char* runtime = std::getenv("XDG_RUNTIME_DIR");
   if (runtime != nullptr && runtime[0] == '/')
   {
      return std::string(runtime) + "/" + name;
   }
   return "/tmp/" + name + "-" + std::to_string(::geteuid());
}

std::uint32_t MakePrivateDirectory(const std::string& directory, bool create,
                                   PrivateDirectoryStep& failed) noexcept
{
   failed = PrivateDirectoryStep::None;
   // EEXIST goes on to the check below, since what exists may be a link or another user's. The
   // umask can narrow 0700 but not widen it.
   if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
   {
      return Fail(PrivateDirectoryStep::Make, errno, failed);
   }
   struct stat info = {};
   if (::lstat(directory.c_str(), &info) != 0)
   {
      return Fail(PrivateDirectoryStep::Examine, errno, failed);
   }
   if (!IsPrivate(info))
   {
      return Fail(PrivateDirectoryStep::NotPrivate, EACCES, failed);
   }
   return 0;
}

std::string DescribeUser(std::uint32_t uid)
{
   passwd entry = {};
   passwd* found = nullptr;
   std::vector<char> buffer(16384);
   // A uid without an entry also returns 0, with `found` null, so both are tested. The name lies
   // in `buffer`, hence the copy into a string before returning.
   if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
       found != nullptr && found->pw_name != nullptr)
   {
      return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
   }
   return "uid " + std::to_string(uid);
}

std::string DescribeUnprivateDirectory(const std::string& directory)
{
   struct stat info = {};
   if (::lstat(directory.c_str(), &info) != 0 || IsPrivate(info))
   {
      return std::string();
   }
   // Tested before the directory case, which a link would match too with a less exact text.
   if (S_ISLNK(info.st_mode))
   {
      return directory + " is a symbolic link, not a directory of this user's own";
   }
   if (!S_ISDIR(info.st_mode))
   {
      return directory + " is not a directory";
   }
   if (info.st_uid != ::geteuid())
   {
      return directory + " belongs to " + DescribeUser(info.st_uid) + ", not to this " +
             DescribeUser(::geteuid());
   }
   char mode[8];
   // The mask keeps the set-id and sticky bits, so 0755 reads "0755" and 01777 reads "1777".
   std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
   return directory + " is open to other users (mode " + mode + ", not 0700)";
}

} // namespace Velmora::Platform
