#pragma once

// Facts about the running system that only the operating system can tell.
// Every function may be called from any thread; none caches its answer.

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Platform
{

// The host name (gethostname), or nothing when the system cannot say.
std::optional<std::string> GetHostName();

// The login name of the effective user (from the user database), or nothing
// when the user has no entry.
std::optional<std::string> GetUserName();

// The absolute path of the running program (/proc/self/exe), or nothing.
std::optional<std::string> GetExecutablePath();

// The number of processors this process may run on (its affinity mask), or
// the number online when the mask cannot be read; never less than 1.
std::uint32_t GetProcessorCount();

} // namespace Velmora::Platform
