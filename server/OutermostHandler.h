#pragma once

// The handler around everything kelvane's main does.

#include <functional>
#include <string>

namespace Velmora::Kelvane
{

// The main thread: runs `body`. A CException (or anything derived from it)
// that leaves it is traced as "Exception: " + Where() + " - " + Message(),
// anything else as "Unexpected exception"; `traced`, when given, receives
// that text. Everything `body` built is destroyed by the unwinding before the
// trace. Returns 0 when `body` returned and 1 when it failed, so that a
// failure never passes for a clean stop.
int RunWithOutermostHandler(const std::function<void()>& body,
                            std::string* traced = nullptr) noexcept;

} // namespace Velmora::Kelvane
