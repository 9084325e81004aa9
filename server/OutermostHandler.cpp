#include <server/OutermostHandler.h>

#include <Win32/Exception.h>
#include <Win32/Utils.h>

namespace Velmora::Kelvane
{

int RunWithOutermostHandler(const std::function<void()>& body, std::string* traced) noexcept
{
   std::wstring text;
   try
   {
      body();
      return 0;
   }
   catch (const Win32::CException& e)
   {
      text = L"Exception: " + e.Where() + L" - " + e.Message();
   }
   catch (...)
   {
      text = L"Unexpected exception";
   }
   Win32::Output(text);
   if (traced != nullptr)
   {
      try
      {
         *traced = Win32::ToNarrowString(Win32::TrimTrailing(text, L'\n'));
      }
      catch (...)
      {
         // The trace has it; the caller falls back to its own words.
      }
   }
   return 1;
}

} // namespace Velmora::Kelvane
