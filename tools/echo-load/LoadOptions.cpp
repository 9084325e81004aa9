#include "LoadOptions.h"

#include <CommandLine/CommandLine.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

LoadOptions ParseLoadOptions(int argc, char** argv)
{
   LoadOptions options;
   std::string tls = "none";
   bool quiet = false;

   CLI::App app{"echo-load: drives an echo server with framed messages (4-byte big-endian "
                "length + payload) and checks every echoed byte",
                "echo-load"};
   app.footer("Exit codes: 0 when every echo came back exact, --help; 1 when the run failed "
              "(an echo differed or never came back, a connection or TLS handshake failed); "
              "2 for a bad command line.");
   app.add_option("--host", options.host, "server address (loopback: a name, 127.0.0.1 or ::1)")
       ->capture_default_str();
   app.add_option("--port", options.port, "server port")->capture_default_str();
   app.add_option("-c,--connections", options.connections, "concurrent connections")
       ->check(CLI::Range(1U, 100000U))
       ->capture_default_str();
   app.add_option("-s,--payload", options.payload, "payload bytes per message")
       ->check(CLI::Range(0U, 1U << 20))
       ->capture_default_str();
   app.add_option("-k,--in-flight", options.inFlight, "messages in flight per connection")
       ->check(CLI::Range(1U, 1024U))
       ->capture_default_str();
   app.add_option("-d,--duration", options.duration, "seconds of measurement")
       ->check(CLI::Range(0.1, 3600.0))
       ->capture_default_str();
   app.add_option("-t,--threads", options.threads,
                  "load threads, each a process of its own (0: one per core, at most 8)")
       ->check(CLI::Range(0U, 256U))
       ->capture_default_str();
   app.add_option("--tls", tls, "none, 1.2 or 1.3")
       ->check(CLI::IsMember({"none", "1.2", "1.3"}))
       ->capture_default_str();
   app.add_option("--ca", options.caFile, "PEM roots to verify the server with")
       ->capture_default_str();
   app.add_option("--client-cert", options.clientCertFile,
                  "PEM client certificate and key (key pass phrase from $TIDEWELL_PASS_PHRASE, "
                  "else $KELVANE_PASS_PHRASE, else the demo phrase)")
       ->capture_default_str();
   app.add_flag("--handshake-rate", options.handshakeRate,
                "open a new connection for every message (measures handshakes/s)");
   app.add_option("--seed", options.seed, "payload pattern seed")->capture_default_str();
   app.add_flag("-q,--quiet", quiet, "no progress line");

   if (const std::optional<int> exitCode = Velmora::CommandLine::ParseAndReport(app, argc, argv))
   {
      std::exit(*exitCode); // NOLINT(concurrency-mt-unsafe): before any thread starts
   }

   static const std::map<std::string, TlsMode> modes{
       {"none", TlsMode::None}, {"1.2", TlsMode::Tls12}, {"1.3", TlsMode::Tls13}};
   options.tls = modes.at(tls);
   options.progress = !quiet;
   if (options.threads == 0)
   {
      options.threads = std::max(1U, std::min(8U, std::thread::hardware_concurrency()));
   }
   options.threads = std::min(options.threads, options.connections);
   return options;
}

std::string ClientKeyPassPhrase()
{
   // The variable of the Tidewell clients, whose key it is; the server's
   // variable as it was read before.
   for (const char* name : {"TIDEWELL_PASS_PHRASE", "KELVANE_PASS_PHRASE"})
   {
      if (const char* fromEnvironment = std::getenv(name); fromEnvironment != nullptr)
      {
         return fromEnvironment;
      }
   }
   return "mossgate";
}
