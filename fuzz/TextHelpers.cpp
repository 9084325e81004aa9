// The text helpers on arbitrary bytes: the 8-bit and wide conversions (which
// stop at the first NUL, never fail, and replace what cannot be represented
// by U+FFFD) must round-trip wherever the text is representable on both
// sides; DumpData must match the layout worked out independently below; the
// hexadecimal helpers must round-trip; ToString must be plain decimal.
//
// Input: byte 0 chooses the dump's line length and form, the rest is the
// data (read as 8-bit text, as raw bytes and as 32-bit wide characters).

#include <Win32/Utils.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace Velmora::Win32;

// Ends the process with abort(), which the fuzzer reports as a crash for the input being run.
// Since it never returns on failure, code after a Check may rely on its condition.
void Check(bool condition, const char* what)
{
   if (!condition)
   {
      std::fprintf(stderr, "text helper property broken: %s\n", what);
      std::abort();
   }
}

// Takes an unsigned value so that a negative wchar_t, once cast by the caller, becomes a number
// far above 0x10FFFF and is refused by the first comparison.
bool IsScalarValue(std::uint32_t c)
{
   return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing past
// U+10FFFF); nullopt for anything else.
std::optional<std::wstring> DecodeStrictUtf8(const std::string& text)
{
   std::wstring result;
   std::size_t i = 0;
   while (i < text.size())
   {
      const auto lead = static_cast<std::uint8_t>(text[i]);
      std::size_t extra = 0;
      std::uint32_t c = 0;
      // The smallest value that needs a sequence of this length; anything below it is an overlong
      // form. C0 80 decodes to 0, which is under 0x80, so it is refused.
      std::uint32_t minimum = 0;
      if (lead < 0x80)
      {
         c = lead;
      }
      else if ((lead & 0xE0) == 0xC0)
      {
         extra = 1;
         c = lead & 0x1F;
         minimum = 0x80;
      }
      else if ((lead & 0xF0) == 0xE0)
      {
         extra = 2;
         c = lead & 0x0F;
         minimum = 0x800;
      }
      else if ((lead & 0xF8) == 0xF0)
      {
         extra = 3;
         c = lead & 0x07;
         minimum = 0x10000;
      }
      else
      {
         return std::nullopt;
      }
      // i + extra is the index of the sequence's last byte, so it must lie inside the text. E2 82
      // alone has size 2 and extra 2, and 2 >= 2 refuses it before the loop reads text[2].
      if (i + extra >= text.size())
      {
         return std::nullopt;
      }
      for (std::size_t k = 1; k <= extra; ++k)
      {
         const auto next = static_cast<std::uint8_t>(text[i + k]);
         if ((next & 0xC0) != 0x80)
         {
            return std::nullopt;
         }
         // Each continuation byte adds six bits. E2 82 AC starts with c = 0x2, then becomes 0x82,
         // then 0x20AC.
         c = (c << 6) | (next & 0x3F);
      }
      // Tested only on the finished value: ED A0 80 has well-formed bytes but gives 0xD800, and a
      // lead of F5 to F7 gives more than 0x10FFFF.
      if (c < minimum || !IsScalarValue(c))
      {
         return std::nullopt;
      }
      result += static_cast<wchar_t>(c);
      i += extra + 1;
   }
   return result;
}

void CheckConversions(const std::string& bytes)
{
   // Built from c_str(), so it ends at the first NUL, while `bytes` may go on past it.
   const std::string prefix(bytes.c_str());
   const std::wstring wide = ToWideString(bytes);
   Check(wide == ToWideString(prefix), "ToWideString does not stop at the first NUL");
   Check(wide == ToWideString(bytes.c_str()), "the two ToWideString forms differ");
   Check(wide.find(L'\0') == std::wstring::npos, "ToWideString produced a NUL");
   Check(prefix.empty() == wide.empty(), "ToWideString lost or invented text");
   for (const wchar_t c : wide)
   {
      Check(IsScalarValue(static_cast<std::uint32_t>(c)), "ToWideString made a non-scalar value");
   }

   // `wide` now holds only scalar values and no NUL, so the way back through UTF-8 must be exact
   // even when the input bytes were malformed.
   const std::string narrow = ToNarrowString(wide);
   Check(DecodeStrictUtf8(narrow).has_value(), "ToNarrowString produced invalid UTF-8");
   Check(ToWideString(narrow) == wide, "wide -> narrow -> wide does not round-trip");
   // Malformed input is left out here: its replacements make the narrow text differ from the
   // original bytes.
   if (const auto decoded = DecodeStrictUtf8(prefix))
   {
      Check(*decoded == wide, "valid UTF-8 decoded differently");
      Check(narrow == prefix, "valid UTF-8 does not round-trip");
   }
}

void CheckWideConversions(const std::uint8_t* data, std::size_t size)
{
   // Rounds down, so trailing bytes that don't fill a character are ignored: 10 bytes give two
   // 4-byte characters.
   std::wstring wide(size / sizeof(wchar_t), L'\0');
   // Copied rather than cast, because the input has no alignment guarantee for wchar_t.
   std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
   const std::wstring prefix(wide.c_str());

   std::wstring expected;
   for (const wchar_t c : prefix)
   {
      // One replacement per unrepresentable character, so `expected` keeps the length of the
      // prefix.
      expected += IsScalarValue(static_cast<std::uint32_t>(c)) ? c : L'\xFFFD';
   }

   const std::string narrow = ToNarrowString(wide);
   Check(narrow == ToNarrowString(wide.c_str()), "the two ToNarrowString forms differ");
   Check(narrow.find('\0') == std::string::npos, "ToNarrowString produced a NUL");
   const auto decoded = DecodeStrictUtf8(narrow);
   Check(decoded.has_value(), "ToNarrowString produced invalid UTF-8");
   Check(*decoded == expected, "ToNarrowString changed a representable character");
   Check(ToWideString(narrow) == expected, "narrow -> wide does not give the text back");
}

// The dump as the trace format describes it: (lineLength - 1) / 3 bytes per
// line, hex column, " - ", character column, "\n"; a short last line padded
// three spaces per missing byte; lineLength 0 is one line without an end.
std::wstring ReferenceDump(const std::uint8_t* data, std::uint32_t length, std::uint32_t lineLength,
                           bool charactersOnly)
{
   // A lineLength of 40 gives 39 / 3 = 13 bytes per line. Lengths 1 to 3 give 0 and so are laid
   // out like 0, as one unterminated line.
   const std::uint32_t perLine = lineLength == 0 ? 0 : (lineLength - 1) / 3;
   // The step can be 0 only when length is 0 too, and then the loop below is not entered, so it
   // always advances.
   const std::uint32_t step = perLine == 0 ? length : perLine;
   std::wstring result;
   for (std::uint32_t start = 0; start < length; start += step)
   {
      const std::uint32_t count = std::min(step, length - start);
      std::wstring hex;
      std::wstring characters;
      for (std::uint32_t i = start; i < start + count; ++i)
      {
         wchar_t digits[4];
         std::swprintf(digits, 4, L"%02X", data[i]);
         hex += digits;
         hex += L' ';
         characters += (data[i] >= 32 && data[i] <= 126) ? static_cast<wchar_t>(data[i]) : L'.';
      }
      if (perLine != 0 && count < perLine)
      {
         // The padding goes into the hex column, so it disappears with that column when only
         // characters are wanted. With 13 per line, a last line of 10 bytes gets 9 spaces.
         hex.append(3 * (perLine - count), L' ');
      }
      if (!charactersOnly)
      {
         result += hex + L" - ";
      }
      result += characters;
      if (perLine != 0)
      {
         result += L'\n';
      }
   }
   return result;
}

void CheckDump(std::uint8_t control, const std::uint8_t* data, std::uint32_t length)
{
   // Widths around the ones in use (40) and the degenerate ones (0 to 3).
   const std::uint32_t lineLength = (control & 0x80) != 0 ? control & 0x0F : control & 0x7F;
   // Bit 6 means characters only when bit 7 is set; otherwise it is part of the width. 0xC5 gives
   // width 5 with characters only, while 0x45 gives width 69 with both columns.
   const bool charactersOnly = (control & 0x40) != 0 && (control & 0x80) != 0;
   const std::wstring dump = charactersOnly ? DumpData(data, length, lineLength, true)
                                            : DumpData(data, length, lineLength);
   Check(dump == ReferenceDump(data, length, lineLength, charactersOnly),
         "DumpData differs from the described layout");
}

void CheckHex(const std::uint8_t* data, std::size_t size)
{
   const std::wstring upper = ToHexString(data, size);
   Check(upper.size() == 2 * size, "ToHexString has the wrong length");
   const std::string lower = ToHexStringA(data, size, false);
   const std::string upperA = ToHexStringA(data, size, true);
   Check(ToWideString(upperA) == upper, "the 8-bit and wide hex forms differ");
   for (std::size_t i = 0; i < size; ++i)
   {
      Check(upper.compare(2 * i, 2, ToHexString(data[i])) == 0, "byte and block hex differ");
   }

   // The extra byte is a guard: it must still be 0xA5 after the call. It also keeps the buffer
   // non-empty when size is 0.
   std::vector<std::uint8_t> back(size + 1, 0xA5);
   Check(FromHexString(upper, back.data(), size) == size, "FromHexString short");
   Check(std::memcmp(back.data(), data, size) == 0, "upper-case hex does not round-trip");
   Check(back[size] == 0xA5, "FromHexString wrote past its count");
   // Refilled so that bytes left from the upper-case pass can't make the lower-case comparison
   // succeed.
   std::fill(back.begin(), back.end(), 0xA5);
   Check(FromHexString(ToWideString(lower), back.data(), size) == size, "FromHexString short");
   Check(std::memcmp(back.data(), data, size) == 0, "lower-case hex does not round-trip");

   // Arbitrary text is not validated, but never writes past the count.
   if (size >= 1)
   {
      const std::wstring text =
          ToWideString(std::string(reinterpret_cast<const char*>(data), size));
      std::vector<std::uint8_t> out(4 + 1, 0x5A);
      // Four bytes take eight digits, but the text may be shorter or not hexadecimal, so neither
      // the result nor the first four bytes are checked.
      FromHexString(text, out.data(), 4);
      Check(out[4] == 0x5A, "FromHexString of arbitrary text wrote past its count");
   }
}

void CheckToString(const std::uint8_t* data, std::size_t size)
{
   if (size < 4)
   {
      return;
   }
   std::int32_t value = 0;
   std::memcpy(&value, data, sizeof value);
   // The longest value, -2147483648, needs 11 characters and a terminator.
   char expected[16];
   std::snprintf(expected, sizeof expected, "%d", value);
   Check(ToStringA(value) == expected, "ToStringA is not plain decimal");
   Check(ToNarrowString(ToString(value)) == expected, "ToString is not plain decimal");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   if (size == 0)
   {
      return 0;
   }
   const std::uint8_t control = data[0];
   const std::uint8_t* body = data + 1;
   // Limits the work per input and keeps the length well within the 32 bits that CheckDump takes.
   // An input of one byte still runs the checks, on empty data.
   const std::size_t length = std::min<std::size_t>(size - 1, 4096);

   CheckConversions(std::string(reinterpret_cast<const char*>(body), length));
   CheckWideConversions(body, length);
   CheckDump(control, body, static_cast<std::uint32_t>(length));
   CheckHex(body, length);
   CheckToString(body, length);
   return 0;
}
