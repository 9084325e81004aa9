#pragma once

// The directory where the processes of one user meet: the statistics sockets
// and the named events lie in it. It is the user's alone (a real directory,
// not a link, owned by the user, mode 0700 or narrower), so no other user can
// put a file of theirs where these processes look for their own, nor read
// or remove one of theirs.
//
// Calls returning std::uint32_t return 0 or an errno value, which is also
// stored as the thread's last error (Error.h).

#include <cstdint>
#include <string>

namespace Velmora::Platform
{

// Any thread: the calling user's private directory `name`:
// "$XDG_RUNTIME_DIR/<name>" when that variable names an absolute path, else
// "/tmp/<name>-<effective uid>". Nothing is made or checked here.
std::string UserRuntimeDirectory(const std::string& name);

// Where MakePrivateDirectory stopped; the error number says why.
enum class PrivateDirectoryStep
{
   None,
   // mkdir (EEXIST is no failure).
   Make,
   // lstat of the directory (ENOENT when it is not there and not made).
   Examine,
   // A link, not a directory, another user's, or open to others: EACCES.
   NotPrivate,
};

// Any thread: makes `directory` (0700) when `create` and there is none, then
// checks that it is this user's alone. A directory it did not make keeps its
// mode: widening or narrowing it is its owner's business.
std::uint32_t MakePrivateDirectory(const std::string& directory, bool create,
                                   PrivateDirectoryStep& failed) noexcept;

// Any thread: why `directory` is no private directory of this user, for a
// person ("/tmp/velmora-1000 belongs to user bob (uid 1001), not to this user
// (uid 1000)", "... is open to other users (mode 0755)", "... is a symbolic
// link", "... is not a directory"), or an empty text when it is one or does
// not exist.
std::string DescribeUnprivateDirectory(const std::string& directory);

// Any thread: "user NAME (uid N)", or "uid N" for a number without a name.
std::string DescribeUser(std::uint32_t uid);

} // namespace Velmora::Platform
