/*
 * Turns text, numbers and byte blocks into strings and back, and answers a few questions about the
 * running process. Wide and narrow text meet in the UTF-8 conversions, which hex parsing, the
 * current directory and the cached system names also go through. Hex output for whole blocks comes
 * from one template fed with a digit table, while the dump builds its hex column byte by byte. The
 * only state kept between calls is the function-local statics holding the system names, so nothing
 * has to be called in a set order.
 */
#include <Win32/Utils.h>

#include <Platform/System/SystemInfo.h>
#include <Platform/Text/Utf8.h>
#include <Win32/Exception.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace Velmora::Win32
{

namespace
{

const wchar_t kUpperDigits[] = L"0123456789ABCDEF";
const char kUpperDigitsA[] = "0123456789ABCDEF";
const char kLowerDigitsA[] = "0123456789abcdef";

// Two digits (from `digits`, 16 of them) per byte, high nibble first.
template <class Char>
std::basic_string<Char> HexText(const std::uint8_t* data, std::size_t length, const Char* digits)
{
   std::basic_string<Char> result;
   result.reserve(length * 2);
   for (std::size_t i = 0; i < length; ++i)
   {
      // The shift and the mask both give 0 to 15, so the index stays inside the 16 digits: 0x4F
      // gives "4", then "F".
      result += digits[data[i] >> 4];
      result += digits[data[i] & 0x0F];
   }
   return result;
}

// A cached answer of the system; the first call asks, every later call (and
// every thread) gets the same text. Function-local statics make the first use
// safe when several threads arrive at once.
std::wstring FromSystem(const std::optional<std::string>& answer)
{
   return answer ? ToWideString(*answer) : std::wstring(L"UNAVAILABLE");
}

} // namespace

// The conversions take their input up to its first NUL, as C strings.
std::wstring ToWideString(const std::string& text)
{
   // Going through c_str() makes the view measure up to the first NUL; a view of the string itself
   // would carry embedded NULs along.
   return Platform::WidenUtf8(std::string_view(text.c_str()));
}

std::wstring ToWideString(const char* text)
{
   return text == nullptr ? std::wstring() : Platform::WidenUtf8(std::string_view(text));
}

std::string ToNarrowString(const std::wstring& text)
{
   return Platform::NarrowToUtf8(std::wstring_view(text.c_str()));
}

std::string ToNarrowString(const wchar_t* text)
{
   return text == nullptr ? std::string() : Platform::NarrowToUtf8(std::wstring_view(text));
}

std::wstring ToString(std::int32_t value)
{
   return std::to_wstring(value);
}

std::string ToStringA(std::int32_t value)
{
   return std::to_string(value);
}

std::wstring ToHexString(std::uint8_t byte)
{
   return {kUpperDigits[byte >> 4], kUpperDigits[byte & 0x0F]};
}

std::wstring ToHexString(const std::uint8_t* data, std::size_t length)
{
   return HexText(data, length, kUpperDigits);
}

std::string ToHexStringA(const std::uint8_t* data, std::size_t length, bool upperCase)
{
   return HexText(data, length, upperCase ? kUpperDigitsA : kLowerDigitsA);
}

std::size_t FromHexString(const std::wstring& text, std::uint8_t* output, std::size_t count)
{
   // A character outside ASCII becomes several bytes here, and each of them counts as a digit
   // position in the pairing below.
   const std::string narrow = ToNarrowString(text);
   const auto value = [](char c) -> int
   {
      if (c >= '0' && c <= '9')
      {
         return c - '0';
      }
      // Folding to upper case first lets one subtraction serve both cases: "f" becomes "F", 70 -
      // 55 = 15. Other characters can fall outside 0 to 15, such as "G" with 16.
      const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      return upper - 55;
   };
   std::size_t written = 0;
   // The second test needs both characters of a pair, so an odd last one is ignored: "ABC" writes
   // one byte, as 2 * 1 + 1 is not below 3.
   for (; written < count && 2 * written + 1 < narrow.size(); ++written)
   {
      const int high = value(narrow[2 * written]);
      const int low = value(narrow[2 * written + 1]);
      // The cast keeps the low eight bits, so "4F" gives 4 * 16 + 15 = 79, and a pair that exceeds
      // 255 wraps.
      output[written] = static_cast<std::uint8_t>(high * 16 + low);
   }
   return written;
}

std::wstring DumpData(const std::uint8_t* data, std::uint32_t length, std::uint32_t lineLength)
{
   return DumpData(data, length, lineLength, false);
}

std::wstring DumpData(const std::uint8_t* data, std::uint32_t length, std::uint32_t lineLength,
                      bool charactersOnly)
{
   // Each byte takes three columns, so a lineLength of 49 gives 48 / 3 = 16 bytes. Zero is tested
   // first because the unsigned subtraction would wrap to a huge count.
   const std::uint32_t bytesPerLine = lineLength != 0 ? (lineLength - 1) / 3 : 0;
   std::wstring result;
   std::wstring hex;
   std::wstring characters;
   for (std::uint32_t i = 0; i < length; ++i)
   {
      const std::uint8_t byte = data[i];
      if (!charactersOnly)
      {
         hex += ToHexString(byte);
         hex += L' ';
      }
      characters += (byte >= 32 && byte <= 126) ? static_cast<wchar_t>(byte) : L'.';
      const std::uint32_t taken = i + 1;
      const bool last = taken == length;
      if ((bytesPerLine != 0 && taken % bytesPerLine == 0) || last)
      {
         if (!charactersOnly)
         {
            if (last && bytesPerLine != 0 && taken % bytesPerLine != 0)
            {
               // Three spaces stand in for each absent byte: 18 bytes at 16 per line leave 2 on
               // the last line, so 14 * 3 = 42 spaces are added.
               hex.append(std::size_t{3} * (bytesPerLine - taken % bytesPerLine), L' ');
            }
            result += hex;
            result += L" - ";
         }
         result += characters;
         if (bytesPerLine != 0)
         {
            result += L'\n';
         }
         hex.clear();
         characters.clear();
      }
   }
   return result;
}

std::wstring TrimLeading(const std::wstring& text, wchar_t what)
{
   const std::size_t first = text.find_first_not_of(what);
   // An empty text, or one made only of `what`, yields npos, and substr would throw
   // std::out_of_range for it.
   return first == std::wstring::npos ? std::wstring() : text.substr(first);
}

std::wstring TrimTrailing(const std::wstring& text, wchar_t what)
{
   const std::size_t last = text.find_last_not_of(what);
   return last == std::wstring::npos ? std::wstring() : text.substr(0, last + 1);
}

std::wstring GetCurrentDirectory()
{
   std::error_code error;
   // The error_code overload reports failure through `error` instead of throwing filesystem_error,
   // so callers have just CException to handle here.
   const std::filesystem::path path = std::filesystem::current_path(error);
   if (error)
   {
      throw CException(L"GetCurrentDirectory()", L"Failed to get current directory");
   }
   return ToWideString(path.string());
}

std::wstring GetDateStamp()
{
   using namespace std::chrono;
   const year_month_day today{floor<days>(system_clock::now())};
   wchar_t text[16];
   // swprintf takes the capacity in wide characters, not bytes, hence the division. 5 March 2024
   // gives "050324".
   std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%02u%02u%02d",
                 static_cast<unsigned>(today.day()), static_cast<unsigned>(today.month()),
                 static_cast<int>(today.year()) % 100);
   return text;
}

std::wstring GetComputerName()
{
   // Should the initialiser throw, the static stays uninitialised and the next call asks again.
   static const std::wstring name = FromSystem(Platform::GetHostName());
   return name;
}

std::wstring GetUserName()
{
   static const std::wstring name = FromSystem(Platform::GetUserName());
   return name;
}

std::wstring GetModuleFileName()
{
   static const std::wstring name = FromSystem(Platform::GetExecutablePath());
   return name;
}

std::wstring GetProductVersion()
{
   return std::wstring();
}

std::uint32_t GetNumberOfProcessors()
{
   return Platform::GetProcessorCount();
}

} // namespace Velmora::Win32
