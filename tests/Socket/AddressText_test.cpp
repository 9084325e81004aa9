#include <Socket/AddressText.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace
{

using Velmora::Socket::AddressText;

// An address and its text: short ones are padded to eight digits, long ones
// keep every digit.
class AddressTextTest : public ::testing::TestWithParam<std::pair<std::uintptr_t, std::wstring>>
{
};

TEST_P(AddressTextTest, IsUpperCaseHexPaddedToEightDigitsAndNeverTruncated)
{
   const auto& [address, text] = GetParam();
   // The addresses are made-up numbers, so the pointer may be formatted but not read through.
   EXPECT_EQ(AddressText(reinterpret_cast<const void*>(address)), text);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressTextTest,
    ::testing::Values(std::pair<std::uintptr_t, std::wstring>{0x0, L"00000000"},
                      std::pair<std::uintptr_t, std::wstring>{0xabcd, L"0000ABCD"},
                      std::pair<std::uintptr_t, std::wstring>{0xdeadbeef, L"DEADBEEF"},
                      std::pair<std::uintptr_t, std::wstring>{0x1deadbeef, L"1DEADBEEF"},
                      std::pair<std::uintptr_t, std::wstring>{0x7f12345678ab, L"7F12345678AB"},
                      std::pair<std::uintptr_t, std::wstring>{UINTPTR_MAX, L"FFFFFFFFFFFFFFFF"}),
    // Named by the text expected, which is hexadecimal digits only.
    [](const ::testing::TestParamInfo<std::pair<std::uintptr_t, std::wstring>>& named)
    { return std::string(named.param.second.begin(), named.param.second.end()); });

} // namespace
