#pragma once

// kelvane's command line. Without arguments the server behaves as it always
// has: the log is "/Velmora.log" and the control events have their
// well-known names. Arguments it does not know are ignored (and reported).

#include <string>
#include <vector>

namespace Velmora::Kelvane
{

struct CServerOptions
{
   std::string logFile = "/Velmora.log";
   std::string instance; // empty: the well-known event names
   std::vector<std::string> ignored;
};

struct CParsedCommandLine
{
   // False when the program should end at once with exitCode: after --help
   // or --version (text holds what to print) or after an error (error holds
   // the report).
   bool run = true;
   int exitCode = 0;
   std::string text;
   std::string error;
   CServerOptions options;
};

// The main thread, before anything else: parses argv. Never throws for bad
// input; an instance name that is empty or unsafe is an error.
CParsedCommandLine ParseServerOptions(int argc, const char* const* argv);

// "Ignored command-line arguments: a b", or empty when nothing was ignored.
std::string IgnoredArgumentsLine(const CServerOptions& options);

// The program's version text.
const char* ServerVersion();

} // namespace Velmora::Kelvane
