#pragma once

// The exception the SSL layer throws: a CException whose message is built
// from an OpenSSL error value and the calling thread's OpenSSL error queue.

#include <Win32/Exception.h>

#include <string>

namespace Velmora::OpenSSL
{

class CException : public Win32::CException
{
public:
   // Any thread. The message has one line per error, each ended by "\n":
   // first `error` formatted as an OpenSSL error code (the caller passes an
   // SSL_get_error result or a failed call's return value), then every error
   // queued on this thread, oldest first; the queue is emptied. A line whose
   // library and reason OpenSSL has no name for (an SSL_get_error result
   // reads "error:00000001:lib(0)::reason(1)") is left out, unless nothing
   // else would be said. An `error` of 0 gives an empty message and leaves
   // the queue untouched.
   CException(const std::wstring& where, unsigned long error);
};

} // namespace Velmora::OpenSSL
