/*
 * Formats the whole message before the base class is constructed, draining the calling thread's
 * OpenSSL error queue on the way.
 */
#include <OpenSSL/Exception.h>

#include <Win32/Utils.h>

#include <openssl/err.h>

namespace Velmora::OpenSSL
{

namespace
{

std::wstring MessageFromErrorQueue(unsigned long error)
{
   std::wstring message;

   for (unsigned long e = error; e != 0; e = ERR_get_error())
   {
      // ERR_error_string_n cuts longer text to this size and still terminates it.
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      message += Win32::ToWideString(text);
      message += L"\n";
   }

   return message;
}

} // namespace

CException::CException(const std::wstring& where, unsigned long error)
    : Win32::CException(where, MessageFromErrorQueue(error))
{
}

} // namespace Velmora::OpenSSL
