/*
 * Turns the command line into a CParsedCommandLine in three stages: option groups are registered
 * on a CLI11 app, CommandLine::Parse runs it, and CheckAfterParsing tests what CLI11 cannot. Most
 * options are bound straight to fields of CServerOptions, so parsing fills them in place and an
 * option left out keeps that struct's default. The port pair travels as text, and the presence of
 * two options as pointers, in a CCheckedLater that lives only as long as one parse. ParsePortPair
 * and IsValidBindAddress serve the last stage and can also be called on their own.
 */
#include <server/Options.h>

#include <CommandLine/CommandLine.h>
#include <Platform/IO/BlockingSocket.h>
#include <server/ControlEvents.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <string>

#ifndef VELMORA_VERSION
// Must be a quoted string, as ServerVersion joins it to another literal; a definition from the
// build takes precedence.
#define VELMORA_VERSION "0.1.0"
#endif

namespace Velmora::Kelvane
{

const char* ServerVersion()
{
   return "kelvane " VELMORA_VERSION;
}

namespace
{

// What the command line gives as text or as presence, checked once CLI11 has
// parsed it: the port pair, and whether --bind and --instance were given.
struct CCheckedLater
{
   // Parsed even when --ports is absent, and the result then overwrites CServerOptions::ports, so
   // this default and the one in that struct have to agree.
   std::string ports = "5001,5002";
   // Both pointers belong to the CLI::App and are set while the options are registered.
   // CheckAfterParsing dereferences them without a test, so registration has to come first.
   CLI::Option* bind = nullptr;
   CLI::Option* instance = nullptr;
};

void DescribeProgram(CLI::App& app)
{
   app.description("kelvane: TLS echo server on ports 5001 and 5002 (the second demands a "
                   "client certificate), controlled through the events "
                   "\"VelmoraServerShutdown\" and \"VelmoraServerPauseResume\" (see "
                   "kelvanectl). It reads ./server.pem and ./root.pem.");
   app.footer("Exit codes: 0 after an orderly shutdown (kelvanectl shutdown, Ctrl-C, SIGTERM), "
              "--help or --version; 1 when the server cannot start (certificates, key, pass "
              "phrase, ports, control events; one line on standard error says what failed); "
              "2 for a bad command line (an unknown argument too); 3 when a failure stops a "
              "server that had started.");
   app.set_version_flag("--version", ServerVersion());
}

// The trace and the control events.
void AddTraceAndControlOptions(CLI::App& app, CServerOptions& options, CCheckedLater& later)
{
   // capture_default_str copies the bound variable's value at this moment into the help text, so
   // the defaults must already be in place.
   app.add_option("--log-file", options.logFile, "File the trace is appended to")
       ->capture_default_str();
   app.add_flag("--quiet", options.quiet,
                "Trace only failures and the start and end of the server, not every "
                "connection and message. Without it the trace (console and log) holds "
                "every decrypted message in hexadecimal");
   // The pointer is kept because the string alone cannot tell an absent --instance from one given
   // an empty name.
   later.instance = app.add_option(
       "--instance", options.instance,
       "Private namespace for the control events (\"<NAME>.VelmoraServerShutdown\")");
}

// Where and how the two ports listen.
void AddListeningOptions(CLI::App& app, CServerOptions& options, CCheckedLater& later)
{
   // Bound to text, since the value is two numbers in one argument; ParsePortPair splits it after
   // the parse.
   app.add_option("--ports", later.ports,
                  "The two ports: the first without, the second with client certificates "
                  "(0 picks a free port)")
       ->capture_default_str();
   later.bind = app.add_option(
       "--bind", options.bind,
       "Address both ports listen on: an IPv4 or IPv6 address, :: for every IPv6 and IPv4 "
       "address (default: every IPv4 address)");
   app.add_option("--backlog", options.backlog,
                  "Connections each port's accept queue holds before new ones must retry "
                  "(1-65535; the system caps it at net.core.somaxconn)")
       ->capture_default_str()
       ->check(CLI::Range(1, 65535));
   app.add_flag("--reuse-port", options.reusePort,
                "Listen with SO_REUSEPORT, so that several servers of this user share the ports "
                "and the kernel spreads the connections among them");
}

// The key's pass phrase and the time limits of a connection.
void AddConnectionOptions(CLI::App& app, CServerOptions& options)
{
   app.add_option("--pass-phrase-file", options.passPhraseFile,
                  "File whose first line is the pass phrase of ./server.pem's key (default: "
                  "$KELVANE_PASS_PHRASE, else the built-in phrase)");
   app.add_option("--handshake-timeout", options.handshakeTimeout,
                  "Seconds a connection may take to finish its TLS handshake before it is "
                  "reset (0: no limit)")
       ->capture_default_str();
   app.add_option("--idle-timeout", options.idleTimeout,
                  "Seconds an established connection may go without receiving a byte before "
                  "it is reset (0: no limit)")
       ->capture_default_str();
}

// The engine's sizes: speed and memory only.
void AddEngineSizeOptions(CLI::App& app, CServerOptions& options)
{
   app.add_option("--io-threads", options.ioThreads, "I/O threads (0: two per processor)")
       ->capture_default_str()
       ->check(CLI::Range(0u, 1024u));
   app.add_option("--buffer-size", options.bufferSize,
                  "Bytes of each read and write buffer (1024-65536)")
       ->capture_default_str()
       ->check(CLI::Range(1024u, 65536u));
   app.add_option("--kept-buffers", options.keptBuffers,
                  "Free buffers kept for reuse instead of being freed (0-1000000)")
       ->capture_default_str()
       ->check(CLI::Range(0u, 1000000u));
   app.add_option("--spin", options.spinMicroseconds,
                  "Microseconds a waiting thread may spin before it sleeps (0-1000); longer "
                  "cuts the latency of connections whose messages come far apart, and costs CPU")
       ->capture_default_str()
       ->check(CLI::Range(0u, 1000u));
}

// The values CLI11 cannot check itself; empty when all are good, otherwise
// the report of the first bad one.
std::string CheckAfterParsing(const CCheckedLater& later, CServerOptions& options)
{
   // Runs on every start, with the default text when --ports was not given. options.ports changes
   // only if both numbers are good.
   if (!ParsePortPair(later.ports, options.ports))
   {
      return "Invalid --ports \"" + later.ports + "\": expected two port numbers, as 5001,5002";
   }
   // An empty bind stands for every IPv4 address, so the check is skipped when the option is
   // absent.
   if (later.bind->count() > 0 && !IsValidBindAddress(options.bind))
   {
      return "Invalid --bind \"" + options.bind +
             "\": expected an IPv4 or IPv6 address, as 127.0.0.1, ::1 or ::";
   }
   // An empty instance selects the well-known event names, so an explicit --instance "" is refused
   // here instead of quietly falling back to them. The validity check also sees the empty default.
   if ((later.instance->count() > 0 && options.instance.empty()) ||
       !IsValidInstanceName(options.instance))
   {
      return InvalidInstanceNameMessage(options.instance);
   }
   return std::string();
}

} // namespace

CParsedCommandLine ParseServerOptions(int argc, const char* const* argv)
{
   // The options registered below hold references into parsed.options and later, so both must stay
   // in place until the parse and the later checks are done.
   CParsedCommandLine parsed;
   CLI::App app(std::string(), "kelvane");
   CCheckedLater later;
   // One step per group of options; a new group gets a step of its own, a
   // value CLI11 cannot check goes to CheckAfterParsing.
   DescribeProgram(app);
   AddTraceAndControlOptions(app, parsed.options, later);
   AddListeningOptions(app, parsed.options, later);
   AddConnectionOptions(app, parsed.options);
   AddEngineSizeOptions(app, parsed.options);

   const CommandLine::CParseResult result = CommandLine::Parse(app, argc, argv);
   parsed.run = result.run;
   parsed.exitCode = result.exitCode;
   parsed.text = result.text;
   parsed.error = result.error;
   // After --help, --version or a parse error the later checks are skipped, so the text, report
   // and exit code from CommandLine::Parse stand.
   if (parsed.run)
   {
      parsed.error = CheckAfterParsing(later, parsed.options);
      if (!parsed.error.empty())
      {
         // A value refused here ends the program just as an error found by CLI11 does.
         parsed.run = false;
         parsed.exitCode = CommandLine::kUsageError;
      }
   }
   return parsed;
}

bool ParsePortPair(const std::string& text, std::uint16_t (&ports)[2])
{
   // Splits at the first comma. With "1,2,3" the second part is "2,3", whose comma then fails the
   // digit check.
   const std::size_t comma = text.find(',');
   if (comma == std::string::npos)
   {
      return false;
   }
   // Collected here first, so that "5001,70000" fails on its second part without having changed
   // the caller's first port.
   std::uint16_t parsed[2] = {};
   const std::string parts[2] = {text.substr(0, comma), text.substr(comma + 1)};
   for (int i = 0; i < 2; ++i)
   {
      const std::string& part = parts[i];
      // from_chars would stop quietly at a stray character: every character
      // must be a digit, and the number must fit.
      if (part.empty() || part.size() > 5 ||
          part.find_first_not_of("0123456789") != std::string::npos)
      {
         return false;
      }
      // At most five digits get this far, so the value is 99999 or less and from_chars can neither
      // overflow nor stop early; its result needs no check.
      unsigned value = 0;
      std::from_chars(part.data(), part.data() + part.size(), value);
      // Five digits can still exceed a port, as 70000 does; past this test the narrowing cast
      // loses nothing.
      if (value > 65535)
      {
         return false;
      }
      parsed[i] = static_cast<std::uint16_t>(value);
   }
   ports[0] = parsed[0];
   ports[1] = parsed[1];
   return true;
}

bool IsValidBindAddress(const std::string& text)
{
   // Only the success of the parse matters: the address is discarded and port 0 is a filler.
   Platform::SocketAddressIPv6 address;
   return Platform::ParseNumericAddress(text.c_str(), 0, &address);
}

} // namespace Velmora::Kelvane
