/*
 * Pins down the exact text produced by the dump, number, encoding, hex and trimming helpers, and
 * checks plausible values from the system queries. Most tests compare a literal input with a
 * literal result, so spaces, letter case and line ends all count. The system values differ between
 * machines, so there only their form, range or stability is tested. The last test changes the
 * working directory of the whole process and has to put it back.
 */
#include <Win32/Utils.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using namespace Velmora::Win32;

std::vector<std::uint8_t> Bytes(const std::string& text)
{
   return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Shorthand for the form with hex and characters; the form with characters only is called
// directly.
std::wstring Dump(const std::vector<std::uint8_t>& data, std::uint32_t lineLength)
{
   return DumpData(data.data(), static_cast<std::uint32_t>(data.size()), lineLength);
}

TEST(DumpData, FiveBytesPadTheHexColumnForTheEightMissingBytes)
{
   // With a limit of 40 a line holds 13 bytes, each taking two digits and a space. Five bytes
   // leave eight cells empty, and 8 * 3 = 24 spaces keep the character column aligned.
   EXPECT_EQ(Dump(Bytes("Hello"), 40), L"48 65 6C 6C 6F " + std::wstring(24, L' ') + L" - Hello\n");
}

TEST(DumpData, TwentySixBytesMakeTwoFullLinesWithoutPadding)
{
   const std::wstring dump = Dump(Bytes("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 40);
   // The limit bounds the hex column, not the whole line: 13 * 3 = 39 characters fit into 40, and
   // the separator and the 13 characters come on top.
   EXPECT_EQ(dump, L"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D  - ABCDEFGHIJKLM\n"
                   L"4E 4F 50 51 52 53 54 55 56 57 58 59 5A  - NOPQRSTUVWXYZ\n");
}

TEST(DumpData, FourteenBytesLeaveOneByteOnAPaddedSecondLine)
{
   const std::wstring dump = Dump(Bytes("ABCDEFGHIJKLMN"), 40);
   const std::wstring first = L"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D  - ABCDEFGHIJKLM\n";
   // One byte is left for the second line, so twelve cells are missing: 12 * 3 = 36 spaces.
   EXPECT_EQ(dump, first + L"4E " + std::wstring(36, L' ') + L" - N\n");
}

TEST(DumpData, UnprintableBytesShowAsDotsAndHexUsesUpperCase)
{
   // Chosen around the edges of printable ASCII: 0x20 and 0x7E are shown as they are, their
   // neighbours 0x1F and 0x7F as dots, like everything from 0x80 up in this data.
   const std::vector<std::uint8_t> data = {0x0A, 0x00, 0x1F, 0x20, 0x7E, 0x7F, 0xAB, 0xFF};
   EXPECT_EQ(Dump(data, 0), L"0A 00 1F 20 7E 7F AB FF  - ... ~...");
}

TEST(DumpData, LineLengthsBelowFourPutEverythingOnOneLineWithoutLineEnd)
{
   const std::vector<std::uint8_t> data = Bytes("ABCDEFGHIJKLMNOPQRSTU");
   std::wstring expected;
   for (char c = 'A'; c <= 'U'; ++c)
   {
      expected += ToHexString(static_cast<std::uint8_t>(c)) + L" ";
   }
   expected += L" - ABCDEFGHIJKLMNOPQRSTU";
   for (std::uint32_t lineLength : {0u, 1u, 2u, 3u})
   {
      EXPECT_EQ(Dump(data, lineLength), expected) << "lineLength " << lineLength;
   }
   // Four is the smallest limit that breaks lines, with one byte on each. Once lines are broken
   // the last one ends in a line end too, unlike the single line above.
   EXPECT_EQ(Dump(data, 4), L"41  - A\n42  - B\n43  - C\n44  - D\n45  - E\n46  - F\n"
                            L"47  - G\n48  - H\n49  - I\n4A  - J\n4B  - K\n4C  - L\n"
                            L"4D  - M\n4E  - N\n4F  - O\n50  - P\n51  - Q\n52  - R\n"
                            L"53  - S\n54  - T\n55  - U\n");
}

TEST(DumpData, EmptyBlockGivesEmptyText)
{
   // With a length of 0 a null pointer is allowed, and not even a line end is produced.
   EXPECT_EQ(DumpData(nullptr, 0, 40), L"");
   EXPECT_EQ(DumpData(nullptr, 0, 0), L"");
}

TEST(DumpData, CharactersOnlyFormLeavesOutHexAndSeparator)
{
   // Fifteen bytes: the break comes after 13, as in the hex form, and the two left over get no
   // padding. The newline in the data becomes a dot, so it cannot be taken for a line break of the
   // dump.
   const std::vector<std::uint8_t> data = Bytes("Hello\nworld, 14");
   EXPECT_EQ(DumpData(data.data(), static_cast<std::uint32_t>(data.size()), 40, true),
             L"Hello.world, \n14\n");
   EXPECT_EQ(DumpData(data.data(), static_cast<std::uint32_t>(data.size()), 0, true),
             L"Hello.world, 14");
}

TEST(ToString, DecimalWithoutPaddingOrGrouping)
{
   EXPECT_EQ(ToString(-17), L"-17");
   EXPECT_EQ(ToString(0), L"0");
   EXPECT_EQ(ToString(1234567), L"1234567");
   // The smallest value has no positive counterpart in 32 bits, so a conversion that simply
   // negates its input would go wrong here.
   EXPECT_EQ(ToString(INT32_MIN), L"-2147483648");
   EXPECT_EQ(ToStringA(INT32_MAX), "2147483647");
   EXPECT_EQ(ToStringA(-5), "-5");
}

TEST(TextConversion, StopsAtTheFirstNul)
{
   // The explicit length puts the NUL inside the string; built from the literal alone, the string
   // would already end at "abc".
   EXPECT_EQ(ToWideString(std::string("abc\0def", 7)), L"abc");
   EXPECT_EQ(ToNarrowString(std::wstring(L"abc\0def", 7)), "abc");
   EXPECT_EQ(ToWideString(std::string()), L"");
   EXPECT_EQ(ToNarrowString(std::wstring()), "");
   // The cast picks the pointer overload; a null pointer counts as empty text.
   EXPECT_EQ(ToWideString(static_cast<const char*>(nullptr)), L"");
}

TEST(TextConversion, Utf8RoundTripsAndInvalidInputBecomesReplacementCharacters)
{
   // Covers UTF-8 sequences of two, three and four bytes.
   const std::string utf8 = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x90\x9F";
   const std::wstring wide = L"gr\u00FC\u00DF \u20AC \U0001F41F";
   EXPECT_EQ(ToWideString(utf8), wide);
   EXPECT_EQ(ToNarrowString(wide), utf8);

   // The literal is split because a hex escape takes in every hex digit that follows, and b is
   // one.
   const std::wstring broken = ToWideString("a\xFF"
                                            "b\xC3");
   // Two kept letters and at least one replacement for each of the two bad bytes. Only a lower
   // bound is tested, so more replacements per byte would pass.
   ASSERT_GE(broken.size(), 4u);
   EXPECT_EQ(broken.front(), L'a');
   EXPECT_NE(broken.find(L'\uFFFD'), std::wstring::npos);
   EXPECT_NE(broken.find(L'b'), std::wstring::npos);

   std::wstring surrogate = L"x";
   // Half of a surrogate pair has no valid UTF-8 form, so it becomes U+FFFD, the three bytes EF BF
   // BD.
   surrogate += static_cast<wchar_t>(0xD800);
   EXPECT_EQ(ToNarrowString(surrogate), "x\xEF\xBF\xBD");
}

TEST(HexText, BytesToTextAndBack)
{
   const std::vector<std::uint8_t> data = {0x00, 0x7F, 0xA5, 0xFF};
   EXPECT_EQ(ToHexString(data.data(), data.size()), L"007FA5FF");
   EXPECT_EQ(ToHexStringA(data.data(), data.size(), true), "007FA5FF");
   EXPECT_EQ(ToHexStringA(data.data(), data.size(), false), "007fa5ff");
   EXPECT_EQ(ToHexString(std::uint8_t{0x0A}), L"0A");

   std::uint8_t parsed[4] = {};
   // Digits of either case are accepted, and the result is the number of bytes stored, not of
   // characters read.
   EXPECT_EQ(FromHexString(L"007fA5Ff", parsed, 4), 4u);
   EXPECT_EQ(std::vector<std::uint8_t>(parsed, parsed + 4), data);
}

TEST(HexText, ParsingNeverReadsPastTheTextOrWritesPastTheCount)
{
   // The filler value shows which bytes a call leaves untouched.
   std::uint8_t parsed[4] = {0xEE, 0xEE, 0xEE, 0xEE};
   EXPECT_EQ(FromHexString(L"12345", parsed, 4), 2u); // the lone "5" is no pair
   EXPECT_EQ(parsed[0], 0x12);
   EXPECT_EQ(parsed[1], 0x34);
   EXPECT_EQ(parsed[2], 0xEE);
   // Three pairs are available but the count allows one. The second byte therefore still holds
   // 0x34 from the call before.
   EXPECT_EQ(FromHexString(L"ABCDEF", parsed, 1), 1u);
   EXPECT_EQ(parsed[0], 0xAB);
   EXPECT_EQ(parsed[1], 0x34);
}

TEST(Trim, RemovesOnlyTheGivenCharacterAtOneEnd)
{
   EXPECT_EQ(TrimLeading(L"  a b  ", L' '), L"a b  ");
   EXPECT_EQ(TrimTrailing(L"  a b  ", L' '), L"  a b");
   EXPECT_EQ(TrimLeading(L"xxx", L'x'), L"");
   EXPECT_EQ(TrimTrailing(L"", L'x'), L"");
   // Trimming stops at the first different character, so the carriage return stays.
   EXPECT_EQ(TrimTrailing(L"a\r\n", L'\n'), L"a\r");
}

TEST(SystemInformation, CachedNamesAreStableAndNeverEmpty)
{
   EXPECT_FALSE(GetComputerName().empty());
   EXPECT_FALSE(GetUserName().empty());
   EXPECT_EQ(GetComputerName(), GetComputerName());
   const std::wstring module = GetModuleFileName();
   EXPECT_EQ(module.front(), L'/');
   // Depends on the test program's path containing this name.
   EXPECT_NE(module.find(L"Utils_test"), std::wstring::npos);
   EXPECT_EQ(GetProductVersion(), L"");
   EXPECT_GE(GetNumberOfProcessors(), 1u);
}

TEST(SystemInformation, DateStampIsSixDigitsDayMonthYear)
{
   const std::wstring stamp = GetDateStamp();
   ASSERT_EQ(stamp.size(), 6u);
   for (wchar_t c : stamp)
   {
      EXPECT_TRUE(c >= L'0' && c <= L'9');
   }
   // In 310524 the day is 31 and the month 05. Swapped fields would be noticed only on days after
   // the 12th.
   const int day = std::stoi(stamp.substr(0, 2));
   const int month = std::stoi(stamp.substr(2, 2));
   EXPECT_GE(day, 1);
   EXPECT_LE(day, 31);
   EXPECT_GE(month, 1);
   EXPECT_LE(month, 12);
}

TEST(SystemInformation, CurrentDirectoryAndItsFailure)
{
   namespace fs = std::filesystem;
   // Kept so that the directory can be restored at the end; later tests in this process would
   // otherwise start in one that no longer exists.
   const fs::path original = fs::current_path();
   EXPECT_EQ(GetCurrentDirectory(), ToWideString(original.string()));

   // A current directory that has been removed cannot be named.
   const fs::path doomed =
       fs::temp_directory_path() /
       ("velmora-cwd-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
        std::to_string(reinterpret_cast<std::uintptr_t>(&original)));
   fs::create_directory(doomed);
   fs::current_path(doomed);
   // The order matters: the directory is entered first and removed while it is current, which
   // POSIX systems such as Linux permit for an empty one. The process is then left in a place
   // without a path.
   fs::remove(doomed);
   try
   {
      GetCurrentDirectory();
      ADD_FAILURE() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), L"GetCurrentDirectory()");
      EXPECT_EQ(e.Message(), L"Failed to get current directory");
   }
   fs::current_path(original);
}

} // namespace
