#include <server/Options.h>

#include <Platform/IO/BlockingSocket.h>
#include <server/ControlEvents.h>

#include <CLI/CLI.hpp>

#include <charconv>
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

   CLI::App app("kelvane: TLS echo server on ports 5001 and 5002 (the second demands a client "
                "certificate), controlled through the events \"VelmoraServerShutdown\" and "
                "\"VelmoraServerPauseResume\" (see kelvanectl). It reads ./server.pem and "
                "./root.pem.",
                "kelvane");
   app.allow_extras();
   app.footer("Exit codes: 0 after an orderly shutdown (kelvanectl shutdown, Ctrl-C, SIGTERM), "
              "--help or --version; 1 when the server cannot start (certificates, key, pass "
              "phrase, ports, control events; one line on standard error says what failed); "
              "2 for a bad command line; 3 when a failure stops a server that had started.");
   app.set_version_flag("--version", ServerVersion());
   app.add_option("--log-file", options.logFile, "File the trace is appended to")
       ->capture_default_str();
   CLI::Option* instance = app.add_option(
       "--instance", options.instance,
       "Private namespace for the control events (\"<NAME>.VelmoraServerShutdown\")");
   std::string ports = "5001,5002";
   app.add_option("--ports", ports,
                  "The two ports: the first without, the second with client certificates "
                  "(0 picks a free port)")
       ->capture_default_str();
   CLI::Option* bind = app.add_option(
       "--bind", options.bind,
       "Address both ports listen on: an IPv4 or IPv6 address, :: for every IPv6 and IPv4 "
       "address (default: every IPv4 address)");
   app.add_flag("--quiet", options.quiet,
                "Trace only failures and the start and end of the server, not every "
                "connection and message. Without it the trace (console and log) holds "
                "every decrypted message in hexadecimal");
   app.add_option("--backlog", options.backlog,
                  "Connections each port's accept queue holds before new ones must retry "
                  "(1-65535; the system caps it at net.core.somaxconn)")
       ->capture_default_str()
       ->check(CLI::Range(1, 65535));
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
   app.add_flag("--reuse-port", options.reusePort,
                "Listen with SO_REUSEPORT, so that several servers of this user share the ports "
                "and the kernel spreads the connections among them");
   // Engine sizes: speed and memory only.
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
   if (!ParsePortPair(ports, options.ports))
   {
      parsed.run = false;
      parsed.exitCode = 2;
      parsed.error = "Invalid --ports \"" + ports + "\": expected two port numbers, as 5001,5002";
      return parsed;
   }
   if (bind->count() > 0 && !IsValidBindAddress(options.bind))
   {
      parsed.run = false;
      parsed.exitCode = 2;
      parsed.error = "Invalid --bind \"" + options.bind +
                     "\": expected an IPv4 or IPv6 address, as 127.0.0.1, ::1 or ::";
      return parsed;
   }
   if ((instance->count() > 0 && options.instance.empty()) ||
       !IsValidInstanceName(options.instance))
   {
      parsed.run = false;
      parsed.exitCode = 2;
      parsed.error = InvalidInstanceNameMessage(options.instance);
   }
   return parsed;
}

bool ParsePortPair(const std::string& text, std::uint16_t (&ports)[2])
{
   const std::size_t comma = text.find(',');
   if (comma == std::string::npos)
   {
      return false;
   }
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
      unsigned value = 0;
      std::from_chars(part.data(), part.data() + part.size(), value);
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
   Platform::SocketAddressIPv6 address;
   return Platform::ParseNumericAddress(text.c_str(), 0, &address);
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
