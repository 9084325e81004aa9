#include <server/Options.h>

#include <server/ControlEvents.h>

#include <CLI/CLI.hpp>

#include <sstream>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.1.0"
#endif

namespace Velmora::Kelvane
{

const char* ServerVersion()
{
   return "kelvane " VELMORA_VERSION;
}

CParsedCommandLine ParseServerOptions(int argc, const char* const* argv)
{
   CParsedCommandLine parsed;
   CServerOptions& options = parsed.options;

   CLI::App app("kelvane: TLS echo server on ports 5001 and 5002, controlled through the events "
                "\"VelmoraServerShutdown\" and \"VelmoraServerPauseResume\" (see kelvanectl)",
                "kelvane");
   app.allow_extras();
   app.set_version_flag("--version", ServerVersion());
   app.add_option("--log-file", options.logFile, "File the trace is appended to")
       ->capture_default_str();
   CLI::Option* instance = app.add_option(
       "--instance", options.instance,
       "Private namespace for the control events (\"<NAME>.VelmoraServerShutdown\")");

   try
   {
      app.parse(argc, argv);
   }
   catch (const CLI::ParseError& e)
   {
      std::ostringstream out;
      std::ostringstream err;
      // Usage errors end with 2 whatever CLI11's own number for them is.
      parsed.exitCode = app.exit(e, out, err) == 0 ? 0 : 2;
      parsed.run = false;
      parsed.text = out.str();
      // CLI11 ends its report with a line end; the trace adds its own.
      parsed.error = err.str();
      while (!parsed.error.empty() && (parsed.error.back() == '\n' || parsed.error.back() == '\r'))
      {
         parsed.error.pop_back();
      }
      return parsed;
   }

   options.ignored = app.remaining();
   if ((instance->count() > 0 && options.instance.empty()) ||
       !IsValidInstanceName(options.instance))
   {
      parsed.run = false;
      parsed.exitCode = 2;
      parsed.error = InvalidInstanceNameMessage(options.instance);
   }
   return parsed;
}

std::string IgnoredArgumentsLine(const CServerOptions& options)
{
   if (options.ignored.empty())
   {
      return std::string();
   }
   std::string line = "Ignored command-line arguments:";
   for (const std::string& argument : options.ignored)
   {
      line += ' ';
      line += argument;
   }
   return line;
}

} // namespace Velmora::Kelvane
