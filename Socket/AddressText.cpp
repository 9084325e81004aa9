/*
 * Prints a pointer as hexadecimal; 32 wide characters leave ample room for the sixteen digits of a
 * 64-bit address.
 */
#include <Socket/AddressText.h>

#include <cstdint>
#include <cstdio>

namespace Velmora::Socket
{

std::wstring AddressText(const void* address)
{
   wchar_t text[32];
   std::swprintf(text, sizeof text / sizeof text[0], L"%08llX",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
   return text;
}

} // namespace Velmora::Socket
