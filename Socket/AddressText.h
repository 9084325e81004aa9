#pragma once

// How the socket layer's traces and exception texts show an object's
// address. Any thread; no lock.

#include <string>

namespace Velmora::Socket
{

// Upper-case hexadecimal, zero-padded to at least eight digits and never
// truncated ("0000ABCD", "7F12345678AB").
std::wstring AddressText(const void* address);

} // namespace Velmora::Socket
