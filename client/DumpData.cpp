/*
 * Formats bytes as lines of hex digits followed by their printable characters, collecting both
 * halves side by side until a line is full.
 */
#include <client/DumpData.h>

#include <cctype>
#include <cstdio>

std::string DumpData(const unsigned char* data, int length, int width)
{
   // Width 40 gives 39 / 3 = 13 bytes, so 20 bytes make lines of 13 and 7. Widths 1 to 3 give 0
   // and, like width 0, a single line.
   const int bytesPerLine = width != 0 ? (width - 1) / 3 : 0;
   std::string result;
   std::string hex;
   std::string text;
   for (int i = 1; i <= length; ++i)
   {
      const unsigned char byte = data[i - 1];
      char digits[4];
      std::snprintf(digits, sizeof(digits), "%02X", byte);
      hex += digits;
      hex += ' ';
      text += std::isprint(byte) ? static_cast<char>(byte) : '.';
      if ((bytesPerLine != 0 && i % bytesPerLine == 0) || i == length)
      {
         result += hex;
         result += " - ";
         result += text;
         result += '\n';
         hex.clear();
         text.clear();
      }
   }
   return result;
}
