#include <Platform/System/SystemInfo.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

namespace Velmora::Platform
{

std::optional<std::string> GetHostName()
{
   char name[HOST_NAME_MAX + 1] = {};
   if (::gethostname(name, sizeof(name) - 1) != 0)
   {
      return std::nullopt;
   }
   return std::string(name);
}

std::optional<std::string> GetUserName()
{
   long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
   std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
   passwd entry{};
   passwd* result = nullptr;
   while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE)
   {
      buffer.resize(buffer.size() * 2);
   }
   if (result == nullptr || result->pw_name == nullptr)
   {
      return std::nullopt;
   }
   return std::string(result->pw_name);
}

std::optional<std::string> GetExecutablePath()
{
   std::vector<char> buffer(PATH_MAX);
   for (;;)
   {
      const ssize_t used = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (used < 0)
      {
         return std::nullopt;
      }
      // readlink truncates silently; a full buffer may have lost the tail.
      if (static_cast<std::size_t>(used) < buffer.size())
      {
         return std::string(buffer.data(), static_cast<std::size_t>(used));
      }
      buffer.resize(buffer.size() * 2);
   }
}

std::uint32_t GetProcessorCount()
{
   cpu_set_t set;
   CPU_ZERO(&set);
   if (::sched_getaffinity(0, sizeof(set), &set) == 0)
   {
      const int count = CPU_COUNT(&set);
      if (count > 0)
      {
         return static_cast<std::uint32_t>(count);
      }
   }
   const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
   return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

} // namespace Velmora::Platform
