/*
 * Rethrows the exception being handled so that typed handlers can pick its text; with none being
 * handled, the bare throw would end the program.
 */
#include <Service/Failure.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <exception>

namespace Velmora::Service
{

std::string DescribeCurrentException()
{
   try
   {
      throw;
   }
   catch (const Win32::CException& e)
   {
      return Win32::ToNarrowString(e.Where() + L" - " + e.Message());
   }
   catch (const std::exception& e)
   {
      return e.what();
   }
   catch (const char* text)
   {
      return text;
   }
   catch (...)
   {
      return "Unexpected exception";
   }
}

} // namespace Velmora::Service
