#pragma once

// The names of the two events through which kelvane is controlled from
// outside. Without an instance name they are the well-known names; an
// instance puts both into a namespace of its own ("<instance>.<name>"), so
// that several servers can run side by side.

#include <string>

namespace Velmora::Kelvane
{

inline constexpr const wchar_t* kShutdownEventName = L"VelmoraServerShutdown";
inline constexpr const wchar_t* kPauseResumeEventName = L"VelmoraServerPauseResume";

// The longest instance name accepted.
inline constexpr std::size_t kMaxInstanceNameLength = 64;

struct ControlEventNames
{
   std::wstring shutdown;
   std::wstring pauseResume;
};

// True for an empty name (no instance) and for 1 to kMaxInstanceNameLength
// characters of A-Z, a-z, 0-9, '.', '_' and '-': nothing that could leave
// the namespace of shared event names.
bool IsValidInstanceName(const std::string& instance);

// Why an instance name is refused, for the user.
std::string InvalidInstanceNameMessage(const std::string& instance);

// The event names for an instance (which must be valid).
ControlEventNames MakeControlEventNames(const std::string& instance);

} // namespace Velmora::Kelvane
