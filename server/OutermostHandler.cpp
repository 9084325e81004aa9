#include <server/OutermostHandler.h>

#include <Win32/Exception.h>

namespace Velmora::Kelvane
{

int RunWithOutermostHandler(const std::function<void()>& body) noexcept
{
   try
   {
      body();
   }
   catch (const Win32::CException& e)
   {
      Win32::Output(L"Exception: " + e.Where() + L" - " + e.Message());
   }
   catch (...)
   {
      Win32::Output(L"Unexpected exception");
   }
   return 0;
}

} // namespace Velmora::Kelvane
