#pragma once

// kelvane's command line parsed as the program parses it, from the words
// that follow the program's name.

#include <server/Options.h>

#include <string>
#include <vector>

namespace Velmora::Kelvane::OptionsFixture
{

inline CParsedCommandLine Parse(std::vector<std::string> arguments)
{
   arguments.insert(arguments.begin(), "kelvane");
   std::vector<const char*> argv;
   for (const std::string& argument : arguments)
   {
      argv.push_back(argument.c_str());
   }
   return ParseServerOptions(static_cast<int>(argv.size()), argv.data());
}

} // namespace Velmora::Kelvane::OptionsFixture
