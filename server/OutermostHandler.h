#pragma once

// The handler around everything kelvane's main does.

#include <functional>

namespace Velmora::Kelvane
{

// The main thread: runs `body`. A CException (or anything derived from it)
// that leaves it is traced as "Exception: " + Where() + " - " + Message(),
// anything else as "Unexpected exception". Everything `body` built is
// destroyed by the unwinding before the trace. Returns 0 in every case.
int RunWithOutermostHandler(const std::function<void()>& body) noexcept;

} // namespace Velmora::Kelvane
