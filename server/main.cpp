// kelvane: builds its listeners and control events, runs the control loop
// until it is told to shut down, and shuts down in order. It exits with 0
// whatever happened once it has started (failures are traced).

#include <Platform/TerminationSignals.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <server/ControlEvents.h>
#include <server/ControlLoop.h>
#include <server/Options.h>
#include <server/OutermostHandler.h>
#include <server/StandInListener.h>

#include <cstdio>
#include <string>

using namespace Velmora;

int main(int argc, char** argv)
{
   // First of all, before any thread exists: every thread started from here
   // on inherits the mask, so SIGINT and SIGTERM reach only the watcher below.
   Platform::BlockTerminationSignals();

   const Kelvane::CParsedCommandLine parsed = Kelvane::ParseServerOptions(argc, argv);
   if (!parsed.run)
   {
      if (!parsed.text.empty())
      {
         std::fputs(parsed.text.c_str(), stdout);
      }
      if (!parsed.error.empty())
      {
         // Reported through the trace like every other failure, to the log
         // named on the command line if that much was understood.
         Win32::SetLogFileName(parsed.options.logFile);
         Win32::Output(parsed.error);
      }
      return parsed.exitCode;
   }
   const Kelvane::CServerOptions& options = parsed.options;
   Win32::SetLogFileName(options.logFile);
   if (const std::string line = Kelvane::IgnoredArgumentsLine(options); !line.empty())
   {
      Win32::Output(line);
   }

   return Kelvane::RunWithOutermostHandler(
       [&]
       {
          Kelvane::CStandInListener server5001(5001);
          Kelvane::CStandInListener server5002(5002);
          server5001.Start();
          server5001.StartAcceptingConnections();
          server5002.Start();
          server5002.StartAcceptingConnections();

          const Kelvane::ControlEventNames names = Kelvane::MakeControlEventNames(options.instance);
          Win32::CManualResetEvent shutdownEvent(names.shutdown, false);
          Win32::CManualResetEvent pauseResumeEvent(names.pauseResume, false);

          // Ctrl-C and a service manager's SIGTERM take the controller's path.
          Platform::TerminationSignalWatcher signals(
              [&shutdownEvent](int signal)
              {
                 Win32::Output(std::string("Received ") + Platform::TerminationSignalName(signal) +
                               " - shutting down");
                 shutdownEvent.Set();
              });

          Kelvane::CControlLoop(shutdownEvent, pauseResumeEvent).Run(server5001, server5002);

          server5001.WaitForShutdownToComplete();
          server5002.WaitForShutdownToComplete();
       });
}
