// tls-echo: a TLS echo server on the service layer, and what run-bench
// measures of it is what a service built on the layer gets.
//
// The service only says what to do with decrypted bytes: write them back
// (one write per read, no framing; the write shares the received buffer).
// The layer (Service/ServiceHost.h) builds the rest: one engine per
// processor by default, each with its own I/O thread and allocators, the
// first one's listener dealing connections to all; the TLS context from the
// PEM files; SIGHUP reloads them, SIGINT/SIGTERM shut down in order, tracing
// any buffer or socket that was never given back. A peer that closes its
// sending side gets the rest of its echo followed by a close of ours.
// It listens on 127.0.0.1 by default (port 0 picks a free port; the port is
// printed as "port N").

#include <Service/Failure.h>
#include <Service/Service.h>
#include <Service/ServiceHost.h>
#include <Win32/Exception.h>

#include <CommandLine/CommandLine.h>

#include <cstdio>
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

// Every framework setting tls-echo uses, in one place.
Service::ServiceSettings SettingsFrom(const Options& options)
{
   Service::ServiceSettings settings;
   settings.address = options.address;
   settings.port = options.port;
   settings.quiet = options.quiet;
   settings.logFile = options.logFile;
   // No bound on unsent output: an echo's output is its input, which the
   // peer paces.
   settings.maxPendingBytes = 0;
   settings.engines.engines = options.engines;
   settings.engines.threads = options.threads;
   settings.engines.bufferSize = options.bufferSize;
   settings.engines.freeBuffers = options.bufferPool;
   settings.tls.certificateFile = options.certificate;
   settings.tls.keyFile = options.key;
   // The same pass-phrase setting as kelvane's.
   settings.tls.passPhrase.file = options.passPhraseFile;
   settings.tls.passPhrase.environmentVariable = "KELVANE_PASS_PHRASE";
   // A busy echo keeps what each record would otherwise allocate again,
   // reads all waiting cipher text at once, and lets OpenSSL read and write
   // the socket's buffers themselves.
   settings.tls.keepRecordBuffers = true;
   settings.tls.readAhead = true;
   settings.tls.cipherTextInBuffers = true;
   return settings;
}

struct Nothing
{
};

class CTlsEcho : public Service::TService<Nothing>
{
public:
   // Inside the connection's TLS pump: the bytes go straight back, in the
   // order they were decrypted.
   void OnData(const Connection& connection, const Service::CBytes& bytes) override
   {
      connection.Write(bytes);
   }
};

int Serve(const Options& options)
{
   CTlsEcho service;
   Service::CServiceHost host(service, SettingsFrom(options));
   std::printf("port %u\n", static_cast<unsigned>(host.Start()));
   std::fflush(stdout);
   return host.Run();
}

} // namespace

int main(int argc, char** argv)
{
   try
   {
      Options options;
      CLI::App app{"tls-echo: TLS echo server on the Velmora service layer (no worker pool)",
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
      return Serve(options);
   }
   catch (...)
   {
      Win32::Output("Exception: " + Service::DescribeCurrentException());
   }
   return 1;
}
