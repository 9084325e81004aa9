#pragma once

// Conversions between the 8-bit text of this system (UTF-8) and wide text.

#include <string>
#include <string_view>

namespace Velmora::Platform
{

// Any thread. Invalid or truncated sequences become U+FFFD each.
std::wstring WidenUtf8(std::string_view text);

// Any thread. Wide characters that are not Unicode scalar values (surrogates,
// values past U+10FFFF) become U+FFFD.
std::string NarrowToUtf8(std::wstring_view text);

} // namespace Velmora::Platform
