#pragma once

// Unix stream sockets at a path, for a service that only its own user may
// reach: the socket lies in a directory of that user's alone (0700), is
// itself 0600, and each side checks the other's user (SO_PEERCRED) before it
// trusts what it is told. A socket left behind by a process that died
// (nobody accepts on it) is replaced; one that a running process accepts on
// is left alone.
//
// Calls returning std::uint32_t return 0 or an errno value, which is also
// stored as the thread's last error (Error.h).

#include <Platform/Files/FileDescriptor.h>
#include <Platform/Files/PrivateDirectory.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora::Platform
{

// Where LocalListener::Open stopped; the error number says why.
enum class LocalListenStep
{
   None,
   // mkdir of the socket's directory (EEXIST is no failure).
   MakeDirectory,
   // lstat of the directory.
   ExamineDirectory,
   // A link, not a directory, another user's, or open to others: EACCES.
   DirectoryNotPrivate,
   // The path does not fit a socket address: ENAMETOOLONG.
   PathTooLong,
   // socket().
   MakeSocket,
   // A running process accepts on the path: EADDRINUSE.
   AlreadyServed,
   // bind(), once a stale socket is out of the way.
   Bind,
   // chmod to 0600, stat or listen.
   Listen,
};

// Any thread: whether the process at the other end of the connected local
// socket `fd` runs as the calling process's effective user.
bool PeerIsThisUser(const FileDescriptor& fd) noexcept;

// A listening socket at a path. The owner's thread opens and closes it; one
// other thread may accept on it while any thread may Wake it.
class LocalListener
{
public:
   // The owner's thread: holds nothing.
   LocalListener() noexcept = default;

   // The owner's thread, once no thread accepts any more: Close.
   ~LocalListener();

   LocalListener(const LocalListener&) = delete;
   LocalListener& operator=(const LocalListener&) = delete;

   // The owner's thread, on a listener that holds nothing: makes the
   // directory of `path` (0700) if there is none and checks it, replaces a
   // stale socket, binds and listens at `path` with mode 0600. On failure
   // nothing is left behind, the listener holds nothing and `failed` names
   // the step (LocalListenStep::None on success).
   std::uint32_t Open(const std::string& path, LocalListenStep& failed);

   // Whether Open succeeded and Close has not run since.
   bool IsOpen() const noexcept { return static_cast<bool>(m_socket); }

   // One thread at a time: waits up to `timeoutMs` (negative: for ever) for a
   // caller and hands its connection to `caller`. 0; ETIME (kWAIT_TIMEOUT's
   // errno) after the time-out; ECANCELED once Wake has been called; EACCES
   // for a caller of another user, whose connection is closed unanswered; the
   // errno of a failed accept or poll otherwise (EBADF when not open).
   std::uint32_t Accept(int timeoutMs, FileDescriptor& caller);

   // Any thread, while the listener is open: ends a wait in Accept, and makes
   // every later Accept return ECANCELED at once.
   void Wake() noexcept;

   // The owner's thread, once no thread accepts: closes the socket and
   // removes its file if it is still the one bound here. Idempotent.
   void Close() noexcept;

private:
   std::string m_path;
   FileDescriptor m_socket;
   // Readable once Wake has been called.
   FileDescriptor m_wake;
   // The socket file's identity, so that Close removes only its own.
   std::uint64_t m_device = 0;
   std::uint64_t m_inode = 0;
};

// Any thread: connects `socket` to the listener at `path`. 0; ENAMETOOLONG
// for a path too long for a socket address; ENOENT or ECONNREFUSED when
// nobody listens there; the errno of the failed call otherwise.
std::uint32_t ConnectLocal(const std::string& path, FileDescriptor& socket);

// Any thread, on a socket it owns: sends all of `text`, waiting at most
// `timeoutMs` each time the peer does not take more. 0 or the errno of the
// failed send (EAGAIN after the time-out, EPIPE once the peer has gone).
std::uint32_t WriteText(const FileDescriptor& socket, std::string_view text, int timeoutMs);

// Any thread, on a socket it owns: reads until the peer closes, appending to
// `text`, waiting at most `timeoutMs` each time nothing arrives. 0 or the
// errno of the failed receive (EAGAIN after the time-out).
std::uint32_t ReadToEnd(const FileDescriptor& socket, std::string& text, int timeoutMs);

} // namespace Velmora::Platform
