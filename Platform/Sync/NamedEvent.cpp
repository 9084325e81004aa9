#include <Platform/Sync/NamedEvent.h>

#include <Platform/Files/PrivateDirectory.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{

namespace
{

// Byte ranges of the segment used as open-file-description locks. Every
// holder keeps a read lock on kHolderByte; kGateByte is held exclusively
// while a process joins or leaves, so that "am I the only holder?" and the
// removal or reset that follows are one step for everybody else.
constexpr off_t kHolderByte = 0;
constexpr off_t kGateByte = 1;

constexpr std::size_t kSegmentSize = sizeof(EventWord);

int Lock(int fd, off_t byte, short type, bool wait)
{
   struct flock lock = {};
   lock.l_type = type;
   lock.l_whence = SEEK_SET;
   lock.l_start = byte;
   lock.l_len = 1;
   for (;;)
   {
      if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
      {
         return 0;
      }
      if (errno != EINTR)
      {
         return errno;
      }
   }
}

// True if `segment` still names the object that fd refers to (it may have
// been removed, and perhaps created afresh, since fd was opened).
bool StillNamed(int fd, const std::string& segment)
{
   const FileDescriptor other(::open(segment.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
   if (!other)
   {
      return false;
   }
   struct stat mine = {};
   struct stat named = {};
   return fstat(fd, &mine) == 0 && fstat(other.get(), &named) == 0 && mine.st_dev == named.st_dev &&
          mine.st_ino == named.st_ino;
}

// Only regular files of this user, open to nobody else, are events of ours;
// a narrower mode (from the umask) is widened to read and write for the owner.
int CheckOwnership(int fd)
{
   struct stat info = {};
   if (fstat(fd, &info) != 0)
   {
      return errno;
   }
   if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
   {
      return EACCES;
   }
   if ((info.st_mode & 0600) != 0600 && fchmod(fd, 0600) != 0)
   {
      return errno;
   }
   return 0;
}

} // namespace

std::string NamedEvent::Directory()
{
   return UserRuntimeDirectory("velmora");
}

std::string NamedEvent::FilePath(std::wstring_view name)
{
   if (name.empty() || name.size() > kMaxNameLength)
   {
      return {};
   }
   std::string file = Directory() + "/";
   for (const wchar_t c : name)
   {
      const bool safe = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                        (c >= L'0' && c <= L'9') || c == L'.' || c == L'_' || c == L'-';
      if (!safe)
      {
         return {};
      }
      file += static_cast<char>(c);
   }
   return file + ".event";
}

std::string NamedEvent::DescribeFailure(std::wstring_view name, std::uint32_t error)
{
   const std::string file = FilePath(name);
   if (file.empty())
   {
      return "the event name is not valid";
   }
   if (const std::string problem = DescribeUnprivateDirectory(Directory()); !problem.empty())
   {
      return problem;
   }
   struct stat info = {};
   if (error == EACCES && ::lstat(file.c_str(), &info) == 0)
   {
      if (!S_ISREG(info.st_mode))
      {
         return file + " is not a regular file";
      }
      if (info.st_uid != ::geteuid())
      {
         return file + " belongs to " + DescribeUser(info.st_uid);
      }
      return file + " is open to other users";
   }
   return file + ": " + std::error_code(static_cast<int>(error), std::generic_category()).message();
}

std::uint32_t NamedEvent::Open(std::wstring_view name, bool initialState, Mode mode,
                               std::unique_ptr<NamedEvent>& event)
{
   const std::string segment = FilePath(name);
   if (segment.empty())
   {
      return EINVAL;
   }
   // The events lie in a directory of this user's alone, so that nobody else
   // can make one of their names first.
   PrivateDirectoryStep failed = PrivateDirectoryStep::None;
   if (const std::uint32_t error =
           MakePrivateDirectory(Directory(), mode == Mode::OpenOrCreate, failed);
       error != 0)
   {
      return error;
   }
   FileDescriptor fd;
   bool alone = false;
   std::uint32_t error = JoinOrCreate(segment, mode, fd, alone);
   if (error != 0)
   {
      return error;
   }
   EventWord* word = nullptr;
   error = MapAndInitialise(fd.get(), segment, alone, initialState, word);
   if (error != 0)
   {
      return error;
   }
   event.reset(new NamedEvent(std::move(fd), word, segment));
   return 0;
}

std::uint32_t NamedEvent::JoinOrCreate(const std::string& segment, Mode mode, FileDescriptor& fd,
                                       bool& alone)
{
   const int flags =
       O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (mode == Mode::OpenOrCreate ? O_CREAT : 0);
   // Each retry means the name was removed or replaced while we were joining;
   // that happens only while other processes come and go.
   for (int attempt = 0; attempt < 1000; ++attempt)
   {
      FileDescriptor opened(::open(segment.c_str(), flags, 0600));
      if (!opened)
      {
         // A link in the name's place is nobody's event of ours.
         return static_cast<std::uint32_t>(errno == ELOOP || errno == ENXIO ? EACCES : errno);
      }
      int error = CheckOwnership(opened.get());
      if (error == 0)
      {
         error = Lock(opened.get(), kGateByte, F_WRLCK, true);
      }
      if (error != 0)
      {
         return static_cast<std::uint32_t>(error);
      }
      if (!StillNamed(opened.get(), segment))
      {
         continue;
      }

      alone = Lock(opened.get(), kHolderByte, F_WRLCK, false) == 0;
      if (alone && mode == Mode::OpenExisting)
      {
         // Nobody holds it: what is left belongs to a process that died.
         ::unlink(segment.c_str());
         return ENOENT;
      }
      fd = std::move(opened);
      return 0;
   }
   return EAGAIN;
}

std::uint32_t NamedEvent::MapAndInitialise(int fd, const std::string& segment, bool alone,
                                           bool initialState, EventWord*& word)
{
   int error = 0;
   if (alone)
   {
      error = ftruncate(fd, kSegmentSize) == 0 ? 0 : errno;
   }
   else
   {
      struct stat info = {};
      error = fstat(fd, &info) != 0                                   ? errno
              : static_cast<std::size_t>(info.st_size) < kSegmentSize ? EIO
                                                                      : 0;
   }
   void* memory = MAP_FAILED;
   if (error == 0)
   {
      memory = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      error = memory == MAP_FAILED ? errno : 0;
   }
   if (error == 0)
   {
      word = static_cast<EventWord*>(memory);
      if (alone)
      {
         // A fresh segment, or a stale one whose holders all died: start
         // it afresh.
         word->state.store(initialState ? 1u : 0u, std::memory_order_relaxed);
         word->waiters.store(0, std::memory_order_relaxed);
      }
      // From exclusive to shared is one atomic replacement; joining as a
      // further holder cannot conflict, as only gate holders lock
      // exclusively.
      error = Lock(fd, kHolderByte, F_RDLCK, false);
      if (error == 0)
      {
         Lock(fd, kGateByte, F_UNLCK, false);
         return 0;
      }
      munmap(memory, kSegmentSize);
      word = nullptr;
   }
   if (alone)
   {
      ::unlink(segment.c_str());
   }
   return static_cast<std::uint32_t>(error);
}

NamedEvent::NamedEvent(FileDescriptor fd, EventWord* word, std::string segment) noexcept
    : m_fd(std::move(fd)), m_word(word), m_segment(std::move(segment))
{
}

NamedEvent::~NamedEvent()
{
   // Leaving under the gate: no one can join between our finding that we are
   // the last holder and the removal of the name.
   if (Lock(m_fd.get(), kGateByte, F_WRLCK, true) == 0 &&
       Lock(m_fd.get(), kHolderByte, F_WRLCK, false) == 0 && StillNamed(m_fd.get(), m_segment))
   {
      ::unlink(m_segment.c_str());
   }
   munmap(m_word, kSegmentSize);
   // m_fd goes next: closing the description drops both locks.
}

} // namespace Velmora::Platform
