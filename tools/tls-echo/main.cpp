// tls-echo: a TLS echo server built from the framework's SSL socket server
// alone, and the shortest example of a fast service on the framework.
//
// What a service needs, in the order it is built below:
//   - an I/O pool: the threads that run every socket completion;
//   - the OpenSSL start-up and one SSL context (certificate and key);
//   - a socket allocator and a buffer allocator, which own every socket and
//     buffer and pool them, so steady-state I/O allocates nothing;
//   - the server itself (tools/tls-echo/TlsEchoServer.h), which only says
//     what to do with decrypted bytes: write them back.
// It listens on 127.0.0.1 by default (port 0 picks a free port; the port is
// printed as "port N"), and shuts down in order on SIGINT/SIGTERM, tracing
// any buffer or socket that was never given back.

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

#include <CLI/CLI.hpp>

#include <arpa/inet.h>

#include <cstdio>
#include <exception>
#include <string>

using namespace Velmora;

namespace
{

struct Options
{
   std::uint16_t port = 5001;
   std::string address = "127.0.0.1";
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

   // Two I/O threads per processor unless told otherwise; started at once.
   Socket::CIOPool ioPool(options.threads);
   ioPool.Start();

   OpenSSL::CUsesOpenSSL usesOpenSSL(true);
   OpenSSL::CSSLContext context(Tools::CreateTlsEchoContext(
       options.certificate, options.key.empty() ? options.certificate : options.key));

   // Sockets borrow their locks from a shared pool; both allocators keep
   // given-back objects for reuse.
   Win32::CSharedCriticalSection lockPool(47, 37);
   Socket::CAsyncSocketAllocator socketAllocator(lockPool, 1024, 0, true);
   Socket::CBufferAllocator bufferAllocator(options.bufferSize, options.bufferPool);
   {
      Tools::CTlsEchoServer server(context, address, options.port, ioPool, socketAllocator,
                                   bufferAllocator, options.quiet);
      server.Start();
      server.StartAcceptingConnections();
      std::printf("port %u\n", static_cast<unsigned>(server.GetListeningPort()));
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
      server.WaitForShutdownToComplete();
      server.WaitForAllReleased(15000);
      ioPool.Stop();
   } // the server goes only once no packet can call into it any more

   Win32::Output(L"Buffers:\r\n" + bufferAllocator.DebugString());
   Win32::Output(L"Sockets:\r\n" + socketAllocator.DebugString());
   socketAllocator.ReleaseSockets();
   bufferAllocator.ReleaseBuffers();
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
      CLI::App app{"tls-echo: TLS echo server on the Velmora SSL socket server (no worker pool)"};
      app.add_option("--port", options.port, "port to listen on (0: any free port)")
          ->capture_default_str();
      app.add_option("--address", options.address, "IPv4 address to listen on")
          ->capture_default_str();
      app.add_option("--threads", options.threads, "I/O threads (0: two per processor)")
          ->capture_default_str();
      app.add_option("--buffer-size", options.bufferSize,
                     "bytes per I/O buffer (a receive, a decrypted piece, a record sent)")
          ->check(CLI::Range(256U, 1U << 20))
          ->capture_default_str();
      app.add_option("--buffer-pool", options.bufferPool,
                     "given-back buffers kept for reuse (0: all of them)")
          ->capture_default_str();
      app.add_option("--cert", options.certificate,
                     "PEM file with the server certificate chain (and the key, unless --key)")
          ->capture_default_str();
      app.add_option("--key", options.key,
                     "PEM file with the encrypted private key (default: the --cert file)");
      app.add_option("--pass-phrase-file", options.passPhraseFile,
                     "file whose first line is the key's pass phrase (otherwise "
                     "$KELVANE_PASS_PHRASE, otherwise the default)");
      app.add_option("--log", options.logFile, "trace log file")->capture_default_str();
      app.add_flag("--quiet", options.quiet, "trace errors only, not every connection");
      CLI11_PARSE(app, argc, argv);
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
