/*
 * Checks the text of DumpData: hex columns, then " - ", then the characters, with a dot for
 * unprintable bytes.
 */
#include <client/DumpData.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(DumpData, ShortBlockIsOneUnpaddedLine)
{
   const unsigned char bytes[] = {0x00, 0x41, 0x42, 0x0D, 0x7F};
   EXPECT_EQ(DumpData(bytes, 5, 40), "00 41 42 0D 7F  - .AB..\n");
}

TEST(DumpData, ThirteenBytesPerLineForWidth40)
{
   std::string data(27, 'a');
   // Width 40 limits only the hex part: 13 bytes take 13 * 3 = 39 columns and a 14th would need
   // 42. So 27 bytes split into 13, 13 and 1.
   const std::string dump = DumpData(reinterpret_cast<const unsigned char*>(data.data()), 27, 40);
   std::string full;
   for (int i = 0; i < 13; ++i)
   {
      full += "61 ";
   }
   const std::string fullLine = full + " - " + std::string(13, 'a') + "\n";
   EXPECT_EQ(dump, fullLine + fullLine + "61  - a\n");
}

TEST(DumpData, WidthZeroPutsEverythingOnOneLine)
{
   const unsigned char bytes[] = {'x', 'y', 0xFF};
   EXPECT_EQ(DumpData(bytes, 3, 0), "78 79 FF  - xy.\n");
   EXPECT_EQ(DumpData(bytes, 0, 40), "");
}

} // namespace
