#pragma once

// Owns one file descriptor and closes it when it goes, so that every path out
// of a scope that opened one gives it back. Move-only. `Close` is how the
// descriptor is closed: the system's close(), or a seam that routes it
// elsewhere (a stateless callable taking the descriptor). Below it, the
// whole-transfer loops that reads and writes on a descriptor need.

#include <cstddef>
#include <utility>

namespace Velmora::Platform
{

// Closes with the system's close(); an error is ignored, as the descriptor
// is gone either way.
struct SystemClose
{
   void operator()(int fd) const noexcept;
};

// Not shared: a holder belongs to the thread that owns it.
template <typename Close = SystemClose> class BasicFileDescriptor
{
public:
   BasicFileDescriptor() noexcept = default;

   // Takes over `fd`; a negative one (a failed open) holds nothing.
   explicit BasicFileDescriptor(int fd) noexcept : m_fd(fd < 0 ? -1 : fd) {}

   BasicFileDescriptor(BasicFileDescriptor&& other) noexcept : m_fd(other.release()) {}

   BasicFileDescriptor& operator=(BasicFileDescriptor&& other) noexcept
   {
      if (this != &other)
      {
         reset(other.release());
      }
      return *this;
   }

   BasicFileDescriptor(const BasicFileDescriptor&) = delete;
   BasicFileDescriptor& operator=(const BasicFileDescriptor&) = delete;

   ~BasicFileDescriptor() { reset(); }

   // The descriptor, or -1.
   int get() const noexcept { return m_fd; }
   explicit operator bool() const noexcept { return m_fd >= 0; }

   // Hands the descriptor on: the caller closes it, the holder is empty.
   int release() noexcept { return std::exchange(m_fd, -1); }

   // Closes the descriptor held, if any, and takes over `fd` (negative:
   // nothing).
   void reset(int fd = -1) noexcept
   {
      const int previous = std::exchange(m_fd, fd < 0 ? -1 : fd);
      if (previous >= 0)
      {
         Close{}(previous);
      }
   }

private:
   int m_fd = -1;
};

using FileDescriptor = BasicFileDescriptor<>;

// Any thread: writes all `size` bytes to `fd`, calling write() again after a
// part and after a signal interrupted it. False when a write fails (errno
// says why) or writes nothing; some of the bytes may be written then.
bool WriteAll(int fd, const void* data, std::size_t size) noexcept;

// Any thread: reads exactly `size` bytes from `fd`, calling read() again as
// WriteAll calls write(). False at the end of the file or on an error.
bool ReadAll(int fd, void* data, std::size_t size) noexcept;

} // namespace Velmora::Platform
