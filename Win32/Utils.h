#pragma once

// Text conversion, number and dump helpers, and a few cached facts about the
// running system. All of them may be called from any thread at once; none of
// them takes a lock.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Win32
{

// 8-bit text is UTF-8. Both conversions stop at the first NUL character and
// replace what cannot be represented by U+FFFD: invalid UTF-8 input, and wide
// characters that are not Unicode scalar values (surrogates, past U+10FFFF).
std::wstring ToWideString(const std::string& text);
std::wstring ToWideString(const char* text);
std::string ToNarrowString(const std::wstring& text);
std::string ToNarrowString(const wchar_t* text);

// Decimal text: a leading "-" for negative values, no padding or grouping.
std::wstring ToString(std::int32_t value);
std::string ToStringA(std::int32_t value);

// Exactly two upper-case hexadecimal digits ("%02X").
std::wstring ToHexString(std::uint8_t byte);

// Two digits per byte, no separators. The wide form is always upper case.
std::wstring ToHexString(const std::uint8_t* data, std::size_t length);
std::string ToHexStringA(const std::uint8_t* data, std::size_t length, bool upperCase);

// Fills at most `count` bytes of `output` from pairs of characters of `text`
// (narrowed first): a decimal digit counts its value, any other character its
// upper-case code minus 55, so "A" to "F" give 10 to 15. The text is not
// validated; conversion stops where the text runs out of complete pairs.
// Returns the number of bytes written.
std::size_t FromHexString(const std::wstring& text, std::uint8_t* output, std::size_t count);

// A hexadecimal and character dump, (lineLength - 1) / 3 bytes per line, each
// line "HH HH ... - chars\n"; a lineLength below 4 puts the whole block on one
// line without a line end. A short last line is padded so the columns line up.
std::wstring DumpData(const std::uint8_t* data, std::uint32_t length, std::uint32_t lineLength);

// As above; with charactersOnly the hex column and its " - " are left out.
std::wstring DumpData(const std::uint8_t* data, std::uint32_t length, std::uint32_t lineLength,
                      bool charactersOnly);

// A copy of `text` without its leading (respectively trailing) run of `what`.
std::wstring TrimLeading(const std::wstring& text, wchar_t what);
std::wstring TrimTrailing(const std::wstring& text, wchar_t what);

// The current directory. Throws CException("GetCurrentDirectory()",
// "Failed to get current directory") when the system cannot say.
std::wstring GetCurrentDirectory();

// The current UTC date as six digits: day, month, year modulo 100.
std::wstring GetDateStamp();

// Fetched from the system once per process and cached; "UNAVAILABLE" when the
// system cannot say (that answer is cached too).
std::wstring GetComputerName();
std::wstring GetUserName();
std::wstring GetModuleFileName();

// The program's product version. Linux programs carry no version resource,
// so this is always the empty string, as for a program file without one.
std::wstring GetProductVersion();

// The number of processors this process may run on (at least 1).
std::uint32_t GetNumberOfProcessors();

} // namespace Velmora::Win32
