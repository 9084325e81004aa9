#include <OpenSSL/Exception.h>

#include <Win32/Utils.h>

#include <openssl/err.h>

namespace Velmora::OpenSSL
{

namespace
{

std::wstring Line(unsigned long error)
{
   char text[256];
   ERR_error_string_n(error, text, sizeof text);
   return Win32::ToWideString(text) + L"\n";
}

// An entry whose library and reason OpenSSL has no name for: the result of
// SSL_get_error passed as if it were an error code reads
// "error:00000001:lib(0)::reason(1)", which says nothing.
bool SaysNothing(unsigned long error)
{
   return ERR_lib_error_string(error) == nullptr && ERR_reason_error_string(error) == nullptr;
}

std::wstring MessageFromErrorQueue(unsigned long error)
{
   std::wstring message;

   for (unsigned long e = error; e != 0; e = ERR_get_error())
   {
      if (!SaysNothing(e))
      {
         message += Line(e);
      }
   }

   // With nothing queued, the value passed is all there is to say.
   if (message.empty() && error != 0)
   {
      message = Line(error);
   }
   return message;
}

} // namespace

CException::CException(const std::wstring& where, unsigned long error)
    : Win32::CException(where, MessageFromErrorQueue(error))
{
}

} // namespace Velmora::OpenSSL
