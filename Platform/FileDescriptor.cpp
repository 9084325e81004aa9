/*
 * Keeps the close() call, and with it <unistd.h>, out of the header.
 */
#include <Platform/FileDescriptor.h>

#include <unistd.h>

namespace Velmora::Platform
{

void SystemClose::operator()(int fd) const noexcept
{
   ::close(fd);
}

} // namespace Velmora::Platform
