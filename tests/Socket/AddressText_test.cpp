#include <Socket/AddressText.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

using Velmora::Socket::AddressText;

struct AddressCase
{
   std::uintptr_t address;
   const wchar_t* text;
};

// Short addresses are padded to eight digits; long ones keep every digit.
const AddressCase kCases[] = {
    {0x0, L"00000000"},
    {0xabcd, L"0000ABCD"},
    {0xdeadbeef, L"DEADBEEF"},
    {0x1deadbeef, L"1DEADBEEF"},
    {0x7f12345678ab, L"7F12345678AB"},
    {UINTPTR_MAX, L"FFFFFFFFFFFFFFFF"},
};

TEST(AddressText, PadsToEightUpperCaseDigitsAndNeverTruncates)
{
   for (const AddressCase& row : kCases)
   {
      EXPECT_EQ(AddressText(reinterpret_cast<const void*>(row.address)), std::wstring(row.text))
          << std::hex << row.address;
   }
}

} // namespace
