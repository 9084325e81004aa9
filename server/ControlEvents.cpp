/*
 * Checks an instance name and builds the control event names from it; callers validate first,
 * because MakeControlEventNames does not check.
 */
#include <server/ControlEvents.h>

#include <Win32/Utils.h>

namespace Velmora::Kelvane
{

bool IsValidInstanceName(const std::string& instance)
{
   if (instance.size() > kMaxInstanceNameLength)
   {
      return false;
   }
   for (const char c : instance)
   {
      // Explicit ranges keep the test independent of the locale, unlike isalnum.
      const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      if (!safe)
      {
         return false;
      }
   }
   return true;
}

std::string InvalidInstanceNameMessage(const std::string& instance)
{
   return "Invalid instance name \"" + instance + "\": use 1 to " +
          std::to_string(kMaxInstanceNameLength) +
          " of the characters A-Z, a-z, 0-9, '.', '_' and '-'";
}

ControlEventNames MakeControlEventNames(const std::string& instance)
{
   if (instance.empty())
   {
      return {kShutdownEventName, kPauseResumeEventName};
   }
   // A valid name is plain ASCII, so widening keeps every character: "test" gives
   // "test.VelmoraServerShutdown".
   const std::wstring prefix = Win32::ToWideString(instance) + L".";
   return {prefix + kShutdownEventName, prefix + kPauseResumeEventName};
}

} // namespace Velmora::Kelvane
