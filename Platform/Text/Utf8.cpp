#include <Platform/Text/Utf8.h>

#include <cstdint>

namespace Velmora::Platform
{

namespace
{

constexpr wchar_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c)
{
   if (c < 0x80)
   {
      out += static_cast<char>(c);
   }
   else if (c < 0x800)
   {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
   }
   else if (c < 0x10000)
   {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
   }
   else
   {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
   }
}

} // namespace

std::wstring WidenUtf8(std::string_view text)
{
   std::wstring out;
   out.reserve(text.size());
   std::size_t i = 0;
   while (i < text.size())
   {
      const auto lead = static_cast<std::uint8_t>(text[i]);
      if (lead < 0x80)
      {
         out += static_cast<wchar_t>(lead);
         ++i;
         continue;
      }
      std::size_t length = 0;
      char32_t c = 0;
      char32_t minimum = 0;
      if (lead >= 0xC2 && lead <= 0xDF)
      {
         length = 2;
         c = lead & 0x1F;
         minimum = 0x80;
      }
      else if (lead >= 0xE0 && lead <= 0xEF)
      {
         length = 3;
         c = lead & 0x0F;
         minimum = 0x800;
      }
      else if (lead >= 0xF0 && lead <= 0xF4)
      {
         length = 4;
         c = lead & 0x07;
         minimum = 0x10000;
      }
      // A bad lead byte, or a sequence cut short, is one replacement for the
      // bytes consumed so far; the next byte starts afresh.
      std::size_t used = 1;
      bool valid = length != 0;
      while (valid && used < length)
      {
         if (i + used >= text.size() || (static_cast<std::uint8_t>(text[i + used]) & 0xC0) != 0x80)
         {
            valid = false;
            break;
         }
         c = (c << 6) | (static_cast<std::uint8_t>(text[i + used]) & 0x3F);
         ++used;
      }
      if (valid && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
      {
         valid = false;
      }
      out += valid ? static_cast<wchar_t>(c) : kReplacement;
      i += used;
   }
   return out;
}

std::string NarrowToUtf8(std::wstring_view text)
{
   std::string out;
   out.reserve(text.size());
   for (const wchar_t wide : text)
   {
      auto c = static_cast<char32_t>(wide);
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      {
         c = kReplacement;
      }
      AppendUtf8(out, c);
   }
   return out;
}

} // namespace Velmora::Platform
