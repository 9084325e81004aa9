// tls-echo: a TLS echo server built from the framework's SSL socket server
// alone, and the shortest example of a fast service on the framework.
//
// What a service needs, in the order it is built below:
//   - an I/O pool: the threads that run every socket completion (here one
//     pool per processor, each with its own allocators and listener on the
//     shared port: tools/engines/Engines.h);
//   - the OpenSSL start-up and one SSL context (certificate and key);
//   - a socket allocator and a buffer allocator, which own every socket and
//     buffer and pool them, so steady-state I/O allocates nothing;
//   - the server itself (tools/tls-echo/TlsEchoServer.h), which only says
//     what to do with decrypted bytes: write them back.
// It listens on 127.0.0.1 by default (port 0 picks a free port; the port is
// printed as "port N"), and shuts down in order on SIGINT/SIGTERM, tracing
// any buffer or socket that was never given back.

#include <tools/engines/Engines.h>
#include <tools/tls-echo/TlsEchoContext.h>
#include <tools/tls-echo/TlsEchoServer.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/TerminationSignals.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>
#include <server/PassPhrase.h>

#include <CommandLine/CommandLine.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

using namespace Velmora;

namespace
{

struct Options
{
   std::uint16_t port = 5001;
   std::string address = "127.0.0.1";
   std::uint32_t engines = 0;
   std::uint32_t threads = 0;
   std::uint32_t bufferSize = 16384;
   std::uint32_t bufferPool = 4096;
   std::string certificate = "server.pem";
   std::string key; // empty: the certificate file holds the key too
   std::string passPhraseFile;
   std::string logFile = "/Velmora.log";
   bool quiet = false;
};

int Serve(const Options& options)
{
   const std::uint32_t address = ::inet_addr(options.address.c_str());

   // One engine per processor unless told otherwise, each with one I/O thread
   // (tools/engines/Engines.h); the pools of given-back sockets and buffers are
   // shared out among them.
   Tools::EngineSettings settings = Tools::EngineLayout(options.engines, options.threads);
   settings.maxFreeSockets = std::max<std::uint32_t>(1024 / settings.engines, 1);
   settings.bufferSize = options.bufferSize;
   settings.maxFreeBuffers =
       options.bufferPool == 0 ? 0
                               : std::max<std::uint32_t>(options.bufferPool / settings.engines, 1);

   OpenSSL::CUsesOpenSSL usesOpenSSL(true);
   // One context for all: OpenSSL lets every thread make connections from it at once.
   OpenSSL::CSSLContext context(Tools::CreateTlsEchoContext(
       options.certificate, options.key.empty() ? options.certificate : options.key));

   {
      // Sockets borrow their locks from their engine's lock pool; both
      // allocators keep given-back objects for reuse.
      Tools::TEngines<Tools::CTlsEchoServer> stack(settings);
      const std::uint16_t port = stack.Start(
          options.port,
          [&](Tools::TEngines<Tools::CTlsEchoServer>::Engine& engine, std::uint16_t enginePort)
          {
             return std::make_unique<Tools::CTlsEchoServer>(context, address, enginePort,
                                                            engine.ioPool, engine.socketAllocator,
                                                            engine.bufferAllocator, options.quiet);
          });
      std::printf("port %u\n", static_cast<unsigned>(port));
      std::fflush(stdout);

      Win32::CManualResetEvent shutdown(false);
      {
         Platform::TerminationSignalWatcher signals(
             [&shutdown](int signal)
             {
                Win32::Output(std::string("Received ") + Platform::TerminationSignalName(signal) +
                              " - shutting down");
                shutdown.Set();
             });
         shutdown.Wait();
      }

      // Stops accepting and closes every connection, then waits until each
      // one has handed its last packets back before the threads stop.
      stack.Shutdown(15000);
      // The servers go only once no packet can call into them any more.
      stack.Release();
   } // the engines go before the OpenSSL start-up they use
   return 0;
}

} // namespace

int main(int argc, char** argv)
{
   // Before any thread exists, so that every thread inherits the mask and
   // SIGINT/SIGTERM reach only the watcher.
   Platform::BlockTerminationSignals();

   try
   {
      Options options;
      CLI::App app{"tls-echo: TLS echo server on the Velmora SSL socket server (no worker pool)",
                   "tls-echo"};
      app.footer("Exit codes: 0 after SIGINT or SIGTERM, --help; 1 when the server cannot start "
                 "or fails; 2 for a bad command line.");
      app.add_option("--port", options.port, "port to listen on (0: any free port)")
          ->capture_default_str();
      app.add_option("--address", options.address, "IPv4 address to listen on")
          ->capture_default_str();
      app.add_option("--engines", options.engines,
                     "engines, each with its own I/O threads and allocators; the first one's "
                     "listener deals connections to all (0: one per processor)")
          ->capture_default_str();
      app.add_option("--threads", options.threads,
                     "I/O threads of each engine (0: one, or two per processor with one engine)")
          ->capture_default_str();
      app.add_option("--buffer-size", options.bufferSize,
                     "bytes per I/O buffer (a receive, a decrypted piece, a record sent)")
          ->check(CLI::Range(256U, 1U << 20))
          ->capture_default_str();
      app.add_option(
             "--buffer-pool", options.bufferPool,
             "given-back buffers kept for reuse, shared out among the engines (0: all of them)")
          ->capture_default_str();
      app.add_option("--cert", options.certificate,
                     "PEM file with the server certificate chain (and the key, unless --key)")
          ->capture_default_str();
      app.add_option("--key", options.key,
                     "PEM file with the encrypted private key (default: the --cert file)");
      app.add_option("--pass-phrase-file", options.passPhraseFile,
                     "file whose first line is the key's pass phrase (otherwise "
                     "$KELVANE_PASS_PHRASE, otherwise the default)");
      // --log: its former name, still taken (older scripts, other builds).
      app.add_option("--log-file,--log", options.logFile, "file the trace is appended to")
          ->capture_default_str();
      app.add_flag("--quiet", options.quiet, "trace errors only, not every connection");
      if (const std::optional<int> exitCode = CommandLine::ParseAndReport(app, argc, argv))
      {
         return *exitCode;
      }
      Win32::SetLogFileName(options.logFile);

      if (!options.passPhraseFile.empty())
      {
         Kelvane::LoadPassPhraseFile(options.passPhraseFile);
      }
      return Serve(options);
   }
   catch (const Win32::CException& e)
   {
      Win32::Output(L"Exception: " + e.Where() + L" - " + e.Message());
   }
   catch (const std::exception& e)
   {
      Win32::Output(std::string("Exception: ") + e.what());
   }
   catch (const char* text)
   {
      Win32::Output(std::string("Exception: ") + text);
   }
   catch (...)
   {
      Win32::Output(L"Unexpected exception");
   }
   return 1;
}
