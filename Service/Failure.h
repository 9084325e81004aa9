#pragma once

// What a caught exception says, whatever its type: the framework throws
// Win32::CException (and, in a few places, plain text), the standard
// library std::exception.

#include <string>

namespace Velmora::Service
{

// Inside a catch block, any thread: "where - message" for a framework
// exception, what() for a standard one, the text of a thrown string, or
// "Unexpected exception".
std::string DescribeCurrentException();

} // namespace Velmora::Service
