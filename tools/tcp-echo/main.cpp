// tcp-echo: a plain TCP echo server built from the socket engine alone. It
// listens on every interface (port 0 picks a free one; the port is printed as
// "port N"), echoes what arrives, and shuts down in order on SIGINT/SIGTERM,
// tracing any buffer or socket that was never given back.

#include <tools/tcp-echo/TcpEchoServer.h>

#include <Service/Engines.h>

#include <Platform/Signals/TerminationSignals.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>

#include <CommandLine/CommandLine.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

using namespace Velmora;

int main(int argc, char** argv)
{
   Platform::BlockTerminationSignals();

   try
   {
      CLI::App app{"tcp-echo: plain TCP echo server on the Velmora socket engine", "tcp-echo"};
      app.footer("Exit codes: 0 after SIGINT or SIGTERM, --help; 1 when the server fails; "
                 "2 for a bad command line.");
      std::uint16_t port = 5001;
      bool quiet = false;
      bool zeroByteReads = false;
      std::uint32_t engines = 0;
      std::uint32_t threads = 0;
      // Room for many messages in one receive, so that a read rarely fills its buffer and
      // the socket is known to be drained without another call.
      std::uint32_t bufferSize = 16384;
      std::string logFile = "/Velmora.log";
      app.add_option("--port", port, "Port to listen on (0: any free port)")->capture_default_str();
      app.add_flag("--quiet", quiet, "Trace errors only, not every connection event");
      app.add_flag("--zero-byte-reads", zeroByteReads,
                   "Wait in a zero-byte receive before each read");
      app.add_option("--engines", engines,
                     "Engines, each with its own I/O threads and allocators; the first one's "
                     "listener deals connections to all (0: one per processor)")
          ->capture_default_str();
      app.add_option("--threads", threads,
                     "I/O threads of each engine (0: one, or two per processor with one engine)")
          ->capture_default_str();
      app.add_option("--buffer-size", bufferSize, "Bytes per I/O buffer (a receive, a send)")
          ->check(CLI::Range(256U, 1U << 20))
          ->capture_default_str();
      // --log: its former name, still taken (older scripts, other builds).
      app.add_option("--log-file,--log", logFile, "File the trace is appended to")
          ->capture_default_str();
      if (const std::optional<int> exitCode = CommandLine::ParseAndReport(app, argc, argv))
      {
         return *exitCode;
      }
      Win32::SetLogFileName(logFile);

      Service::EngineSettings settings;
      settings.engines = engines;
      settings.threads = threads;
      settings.bufferSize = bufferSize;
      // Ten given-back sockets and buffers kept by each engine.
      const std::uint32_t layoutEngines = Service::ResolveEngineLayout(settings).engines;
      settings.freeSockets = 10 * layoutEngines;
      settings.freeBuffers = 10 * layoutEngines;
      Service::TEngines<Tools::CTcpEchoServer> stack(settings);
      const std::uint16_t listening = stack.Start(
          port,
          [&](Service::TEngines<Tools::CTcpEchoServer>::Engine& engine, std::uint16_t enginePort)
          {
             return std::make_unique<Tools::CTcpEchoServer>(
                 0, enginePort, engine.ioPool, engine.socketAllocator, engine.bufferAllocator,
                 quiet, zeroByteReads);
          });
      std::printf("port %u\n", static_cast<unsigned>(listening));
      std::fflush(stdout);

      Win32::CManualResetEvent shutdown(false);
      {
         Platform::TerminationSignalWatcher signals([&shutdown](int) { shutdown.Set(); });
         shutdown.Wait();
      }
      // Let every closed connection hand its last packets back.
      stack.Shutdown(15000);
      stack.Release();
   }
   catch (const Win32::CException& e)
   {
      Win32::Output(L"Exception: " + e.Where() + L" - " + e.Message());
      return 1;
   }
   catch (...)
   {
      Win32::Output(L"Unexpected exception");
      return 1;
   }
   return 0;
}
