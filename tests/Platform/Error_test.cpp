/*
 * Checks the last-error value, the mapping from errno to Winsock numbers, the message texts for
 * both kinds of number, and the conversion between UTF-8 and wide strings.
 */
#include <Platform/System/Error.h>

#include <Platform/Text/Utf8.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace Velmora::Platform
{
namespace
{

TEST(ErrorTest, LastErrorIsErrno)
{
   SetLastError(ECONNRESET);
   EXPECT_EQ(errno, ECONNRESET);
   errno = EAGAIN;
   EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(EAGAIN));
}

TEST(ErrorTest, SocketErrnoMapsToWinsockNumbers)
{
   struct Case
   {
      int error;
      std::uint32_t winsock;
   };
   // Several errno values may share a Winsock number, as EPIPE and ESHUTDOWN do with 10058, so the
   // mapping cannot be undone uniquely.
   const Case cases[] = {
       {ECONNRESET, 10054}, {ECONNABORTED, 10053}, {ESHUTDOWN, 10058},
       {EPIPE, 10058},      {ENOTSOCK, 10038},     {EBADF, 10038},
       {EAGAIN, 10035},     {EWOULDBLOCK, 10035},  {EINPROGRESS, 997},
       {EADDRINUSE, 10048}, {ECONNREFUSED, 10061}, {ECANCELED, 995},
       {ETIMEDOUT, 10060},  {ENOTCONN, 10057},     {0, 0},
       {ENOENT, ENOENT}, // no Winsock counterpart: unchanged
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(WinsockErrorFromErrno(c.error), c.winsock) << "errno " << c.error;
   }
}

TEST(ErrorTest, WinsockNumbersHaveTheTextOfTheirErrno)
{
   // The expected strings are glibc's wording. A wait time-out reads as ETIME, "Timer expired",
   // not as ETIMEDOUT.
   EXPECT_EQ(ErrorText(kWSAECONNRESET), L"Connection reset by peer");
   EXPECT_EQ(ErrorText(kWSAEWOULDBLOCK), L"Resource temporarily unavailable");
   EXPECT_EQ(ErrorText(kWSA_OPERATION_ABORTED), L"Operation canceled");
   EXPECT_EQ(ErrorText(kWSA_IO_PENDING), L"Operation now in progress");
   EXPECT_EQ(ErrorText(kWAIT_TIMEOUT), L"Timer expired");
   EXPECT_EQ(ErrorText(ENOENT), L"No such file or directory");
   EXPECT_EQ(ErrorText(EIO), L"Input/output error");
}

TEST(ErrorTest, UnknownNumbersHaveANonEmptyText)
{
   EXPECT_EQ(ErrorText(99999), L"Unknown error 99999");
   EXPECT_EQ(ErrorText(kWSASYSNOTREADY), L"Unknown error 10091");
   // The number must be printed as unsigned; passed through a signed int it would read -1.
   EXPECT_EQ(ErrorText(0xFFFFFFFF), L"Unknown error 4294967295");
   EXPECT_FALSE(ErrorText(0).empty());
}

TEST(Utf8Test, RoundTripsAndReplacesInvalidInput)
{
   // Covers UTF-8 sequences of one, two, three and four bytes.
   const std::wstring wide = L"abc \u00e9\u20ac\U0001F600";
   EXPECT_EQ(WidenUtf8(NarrowToUtf8(wide)), wide);
   EXPECT_EQ(NarrowToUtf8(L"\u00e9"), "\xc3\xa9");

   struct Case
   {
      const char* input;
      const wchar_t* expected;
   };
   // A cut-short or out-of-range sequence becomes one U+FFFD as a whole, so f4 90 80 80 gives one.
   // c0 af gives two, because c0 can never lead and af is then a stray continuation byte. The
   // first input is split in two literals because "\xffb" would be read as a single hex escape.
   const Case cases[] = {
       {"a\xff"
        "b",
        L"a\uFFFDb"},                   // bad lead byte
       {"\xc3", L"\uFFFD"},             // cut short at the end
       {"\xe2\x82x", L"\uFFFDx"},       // cut short before ASCII
       {"\xc0\xaf", L"\uFFFD\uFFFD"},   // overlong lead
       {"\xed\xa0\x80", L"\uFFFD"},     // surrogate
       {"\xf4\x90\x80\x80", L"\uFFFD"}, // past U+10FFFF
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(WidenUtf8(c.input), c.expected) << c.input;
   }
   // A lone surrogate has no UTF-8 form, so it comes out as the three bytes of U+FFFD.
   EXPECT_EQ(NarrowToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

} // namespace
} // namespace Velmora::Platform
