/*
 * Checks what the exception types carry: a place, a message and, for the Win32 and SEH kinds, a
 * number from which the message is looked up. Expected values are mostly literal texts, so a
 * change of wording or number format shows up here. The last case fixes the type relation that
 * handlers depend on.
 */
#include <Win32/Exception.h>

#include <gtest/gtest.h>

namespace Velmora::Win32
{
namespace
{

TEST(ExceptionTest, CarriesWhereAndMessageThroughCopiesAndBaseReferences)
{
   const CException original(L"CThing::Do()", L"went wrong");
   const CException copy = original;
   EXPECT_EQ(copy.Where(), L"CThing::Do()");
   EXPECT_EQ(copy.Message(), L"went wrong");
   try
   {
      // Thrown as the derived type and caught by reference to the base, so the error number must
      // still be reachable by a cast. Catching by value would slice it off.
      throw CWin32Exception(L"CThing::Do() - call", 5);
   }
   catch (const CException& caught)
   {
      EXPECT_EQ(caught.Where(), L"CThing::Do() - call");
      EXPECT_EQ(caught.Message(), GetLastErrorMessage(5));
      // ASSERT leaves the test here if the type is wrong; the reference cast below would throw
      // std::bad_cast instead.
      ASSERT_NE(dynamic_cast<const CWin32Exception*>(&caught), nullptr);
      EXPECT_EQ(dynamic_cast<const CWin32Exception&>(caught).GetError(), 5u);
   }
}

TEST(ExceptionTest, Win32ExceptionFromAnErrorOrAMessage)
{
   // The type of the second argument chooses the constructor: a number is kept and turned into
   // text, while a string becomes the message and leaves the error at 0.
   const CWin32Exception fromError(L"w", 5);
   EXPECT_EQ(fromError.GetError(), 5u);
   EXPECT_EQ(fromError.Message(), L"Input/output error");
   const CWin32Exception fromMessage(L"w", std::wstring(L"explicit"));
   EXPECT_EQ(fromMessage.GetError(), 0u);
   EXPECT_EQ(fromMessage.Message(), L"explicit");
   // The Winsock number 10054 gets the system's text for a reset connection. A number with no text
   // of its own, such as 123456, is spelled out in the message.
   EXPECT_EQ(CWin32Exception(L"w", 10054u).Message(), L"Connection reset by peer");
   EXPECT_EQ(CWin32Exception(L"w", 123456u).Message(), L"Unknown error 123456");
}

TEST(ExceptionTest, ShowMessageBoxWritesCaptionAndText)
{
   ::testing::internal::CaptureStderr();
   CException(L"Caption", L"Text").ShowMessageBox(nullptr);
   EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Caption: Text\n");
}

TEST(SEHExceptionTest, WhereIsTheAddressInAtLeastEightLowerCaseDigits)
{
   struct Case
   {
      std::uintptr_t address;
      const wchar_t* where;
   };
   // Short addresses are padded to eight digits, so 0xABCD gains four zeros. Longer ones keep all
   // their digits, as the twelve of the last row show.
   const Case cases[] = {
       {0, L"0x00000000"},
       {0xABCD, L"0x0000abcd"},
       {0xDEADBEEF, L"0xdeadbeef"},
       {0x7FFF12345678, L"0x7fff12345678"}, // 64-bit addresses are not truncated
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(CSEHException(0xC0000005, c.address).Where(), c.where);
   }
}

TEST(SEHExceptionTest, MessageIsTheNameOfTheCode)
{
   struct Case
   {
      std::uint32_t code;
      const wchar_t* name;
   };
   // The last row and the one before it have no name and must get the fallback text, while
   // GetCode() still returns the number unchanged.
   const Case cases[] = {
       {0xC0000005, L"ACCESS_VIOLATION"},    {0x80000002, L"DATATYPE_MISALIGNMENT"},
       {0xC000008E, L"FLT_DIVIDE_BY_ZERO"},  {0xC0000094, L"INT_DIVIDE_BY_ZERO"},
       {0xC000001D, L"ILLEGAL_INSTRUCTION"}, {0xC00000FD, L"STACK_OVERFLOW"},
       {0xC0000008, L"INVALID_HANDLE"},      {0x80000001, L"GUARD_PAGE"},
       {0x12345678, L"Unknown exception"},   {0, L"Unknown exception"},
   };
   for (const Case& c : cases)
   {
      const CSEHException exception(c.code, 0x1000);
      EXPECT_EQ(exception.Message(), c.name);
      EXPECT_EQ(exception.GetCode(), c.code);
   }
   // Built once and shared.
   EXPECT_EQ(&CSEHException::CodeName(0xC0000094), &CSEHException::CodeName(0xC0000094));
}

TEST(SEHExceptionTest, IsNotCaughtAsACException)
{
   bool caughtAsSEH = false;
   try
   {
      try
      {
         throw CSEHException(0xC0000094, 0x1000);
      }
      catch (const CException&)
      {
         // The inner handler is tried first, so a CSEHException derived from CException would end
         // up here and never reach the outer one.
         FAIL() << "caught as CException";
      }
   }
   catch (const CSEHException&)
   {
      caughtAsSEH = true;
   }
   EXPECT_TRUE(caughtAsSEH);
}

} // namespace
} // namespace Velmora::Win32
