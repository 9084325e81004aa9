/*
 * Whole-buffer reads and writes on a descriptor, built on one loop: WriteAll and ReadAll each give
 * TransferAll a callable around write() or read(). The default way of closing a descriptor is here
 * too.
 */
#include <Platform/Files/FileDescriptor.h>

#include <cerrno>

#include <unistd.h>

namespace Velmora::Platform
{

namespace
{

// Moves `size` bytes through transfer(bytes, count), which returns what
// read() or write() does, until all have gone.
template <class Byte, class Transfer>
bool TransferAll(Byte* bytes, std::size_t size, Transfer transfer) noexcept
{
   while (size > 0)
   {
      const ssize_t moved = transfer(bytes, size);
      if (moved < 0 && errno == EINTR)
      {
         continue;
      }
      // Zero is the end of the file for read(); stopping here also keeps a call that makes no
      // progress from looping for ever.
      if (moved <= 0)
      {
         return false;
      }
      // If 10 of 30 bytes moved, the next call gets offset 10 and size 20.
      bytes += moved;
      size -= static_cast<std::size_t>(moved);
   }
   return true;
}

} // namespace

void SystemClose::operator()(int fd) const noexcept
{
   ::close(fd);
}

bool WriteAll(int fd, const void* data, std::size_t size) noexcept
{
   return TransferAll(static_cast<const char*>(data), size,
                      [fd](const char* bytes, std::size_t count)
                      { return ::write(fd, bytes, count); });
}

bool ReadAll(int fd, void* data, std::size_t size) noexcept
{
   return TransferAll(static_cast<char*>(data), size,
                      [fd](char* bytes, std::size_t count) { return ::read(fd, bytes, count); });
}

} // namespace Velmora::Platform
