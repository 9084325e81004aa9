// kelvanectl: controls a running kelvane through its named events.
//
//   kelvanectl [--instance NAME] shutdown       sets "VelmoraServerShutdown"
//   kelvanectl [--instance NAME] pause-resume   pulses "VelmoraServerPauseResume"
//   kelvanectl [--instance NAME] stats          prints the server's counters
//
// It only ever opens the events: when no server holds them it says so and
// fails, leaving nothing behind that could stop the next server. The events
// lie in the user's private directory (Platform/Sync/NamedEvent.h), as does the
// instance's statistics socket that the counters come from
// (StatsEndpoint.h); a directory there that is not the user's alone is
// named with what is wrong with it.

#include <CommandLine/CommandLine.h>
#include <Platform/Sync/NamedEvent.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>
#include <server/ControlEvents.h>
#include <server/StatsEndpoint.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.1.0"
#endif

using namespace Velmora;

namespace
{

enum ExitCode
{
   kSuccess = 0,
   kNoServer = 1,
   kFailed = 3,
   kUsage = 2,
};

void Report(const std::string& text)
{
   std::fprintf(stderr, "kelvanectl: %s\n", text.c_str());
}

int Signal(const std::wstring& name, bool pulse)
{
   const std::string narrowName = Win32::ToNarrowString(name);
   try
   {
      Win32::CEvent event(Win32::CEvent::OpenExistingTag{}, name);
      if (pulse)
      {
         event.Pulse();
      }
      else
      {
         event.Set();
      }
   }
   catch (const Win32::CWin32Exception& e)
   {
      if (e.GetError() == ENOENT)
      {
         Report("no server is running (event \"" + narrowName + "\" does not exist)");
         return kNoServer;
      }
      Report("cannot signal event \"" + narrowName +
             "\": " + Platform::NamedEvent::DescribeFailure(name, e.GetError()));
      return kFailed;
   }
   catch (const Win32::CException& e)
   {
      Report("cannot signal event \"" + narrowName + "\": " + Win32::ToNarrowString(e.Where()) +
             " - " + Win32::ToNarrowString(e.Message()));
      return kFailed;
   }
   std::printf("kelvanectl: %s \"%s\"\n", pulse ? "pulsed" : "set", narrowName.c_str());
   return kSuccess;
}

// The server's "name value" lines on standard output.
int PrintStats(const std::string& instance)
{
   const std::string path = Kelvane::StatsSocketPath(instance);
   std::string text;
   std::string error;
   switch (Kelvane::QueryStats(path, text, error))
   {
   case Kelvane::StatsQueryResult::Answered:
      std::fputs(text.c_str(), stdout);
      return kSuccess;
   case Kelvane::StatsQueryResult::NoServer:
      Report("no server is running (" + error + ")");
      return kNoServer;
   case Kelvane::StatsQueryResult::Failed:
      break;
   }
   Report("cannot read the statistics: " + error);
   return kFailed;
}

// The first word of the command line that is neither an option nor its value,
// if it is not one of the commands; empty otherwise. CLI11 would only say
// that a command is required.
std::string FirstUnknownCommand(int argc, char** argv)
{
   for (int i = 1; i < argc; ++i)
   {
      const std::string argument = argv[i];
      if (argument == "--instance")
      {
         ++i;
         continue;
      }
      if (argument.starts_with("-"))
      {
         continue;
      }
      if (argument == "shutdown" || argument == "pause-resume" || argument == "stats")
      {
         return std::string();
      }
      return argument;
   }
   return std::string();
}

int Run(int argc, char** argv)
{
   CLI::App app("kelvanectl: controls a running kelvane server", "kelvanectl");
   app.footer("Exit codes: 0 when the server was signalled or answered, --help or --version; "
              "1 when no server is running; 2 for a bad command line; 3 when the event "
              "cannot be signalled or the counters cannot be read.");
   app.set_version_flag("--version", "kelvanectl " VELMORA_VERSION);
   std::string instance;
   CLI::Option* instanceOption =
       app.add_option("--instance", instance,
                      "Instance of the server to control (as given to kelvane --instance)");
   app.require_subcommand(1);
   CLI::App* shutdown = app.add_subcommand("shutdown", "Shut the server down");
   CLI::App* pauseResume =
       app.add_subcommand("pause-resume", "Stop accepting new connections, or start again");
   CLI::App* stats =
       app.add_subcommand("stats", "Print the server's counters, one \"name value\" line each");

   if (const CommandLine::CParseResult parsed = CommandLine::Parse(app, argc, argv); !parsed.run)
   {
      std::fputs(parsed.text.c_str(), stdout);
      if (parsed.error.empty())
      {
         return parsed.exitCode;
      }
      if (const std::string unknown = FirstUnknownCommand(argc, argv); !unknown.empty())
      {
         Report("unknown command \"" + unknown +
                "\": expected shutdown, pause-resume or stats (see --help)");
         return kUsage;
      }
      Report(parsed.error);
      return kUsage;
   }

   if ((instanceOption->count() > 0 && instance.empty()) || !Kelvane::IsValidInstanceName(instance))
   {
      Report(Kelvane::InvalidInstanceNameMessage(instance));
      return kUsage;
   }
   const Kelvane::ControlEventNames names = Kelvane::MakeControlEventNames(instance);
   if (shutdown->parsed())
   {
      return Signal(names.shutdown, false);
   }
   if (pauseResume->parsed())
   {
      return Signal(names.pauseResume, true);
   }
   if (stats->parsed())
   {
      return PrintStats(instance);
   }
   return kUsage;
}

} // namespace

int main(int argc, char** argv)
{
   try
   {
      return Run(argc, argv);
   }
   catch (const std::exception& e)
   {
      Report(e.what());
   }
   return kFailed;
}
