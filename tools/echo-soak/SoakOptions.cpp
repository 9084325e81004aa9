/*
 * Turns the command line into the SoakOptions that the rest of the soak runs on, and supplies the
 * kind names and the key's pass phrase. ParseSoakOptions first lets the command line library check
 * single values, then handles what needs more than one value or a lookup: the port pair, the
 * loopback address and the set of enabled kinds. What it rejects in that second part goes through
 * Usage, which ends the process with exit code 2. It has to run before any thread starts, because
 * it may call exit.
 */
#include "SoakOptions.h"

#include <CommandLine/CommandLine.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <optional>
#include <sstream>

namespace
{

// Indexed by Kind, so the order must follow the enum; the assertion below catches a missing name
// but not two swapped ones. The same texts are what --kinds accepts.
constexpr const char* kKindNames[] = {
    "well-behaved", "trickle", "reset",      "half-close", "garbage", "hello-silence",
    "oversize",     "no-cert", "rogue-cert", "flood",      "burst",   "stalled-handshake"};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(Kind::Count));

// Never returns, so callers carry on after it without a check of their own; ResolveLoopback relies
// on this before it reads the list it looked up.
[[noreturn]] void Usage(const std::string& text)
{
   std::fprintf(stderr, "echo-soak: %s\n", text.c_str());
   std::exit(2); // NOLINT(concurrency-mt-unsafe): option parsing, before any thread starts
}

// Only loopback: the soak floods and misbehaves, it must never leave the machine.
sockaddr_in ResolveLoopback(const std::string& host)
{
   // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
   addrinfo hints{};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   addrinfo* found = nullptr;
   if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
   {
      Usage("cannot resolve " + host);
   }
   // Copied out before the list is freed. Only the first address found is looked at.
   const sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
   ::freeaddrinfo(found);
   if ((ntohl(address.sin_addr.s_addr) >> 24) != 127)
   {
      Usage(host + " is not a loopback address");
   }
   return address;
}

} // namespace

// The kind must be a real one, below Kind::Count, as the index is not checked.
const char* KindName(Kind kind)
{
   return kKindNames[static_cast<std::size_t>(kind)];
}

// The steps depend on their order: the library fills the locals first, the kinds are chosen from
// them next, and kinds that lack what they need are switched off last, so that --kinds cannot turn
// them back on.
SoakOptions ParseSoakOptions(int argc, char** argv)
{
   SoakOptions options;
   std::string ports;
   std::string kinds;

   // The options below are bound to the variables by reference, so those must live until the parse
   // is done.
   CLI::App app{"echo-soak: a bounded soak of the echo server with well-behaved clients (every "
                "echo checked byte for byte) and hostile ones; prints one summary line and exits "
                "0 only without mismatches, unexpected disconnects, breaches and with the server "
                "alive at the end",
                "echo-soak"};
   app.footer("Exit codes: 0 after a clean soak, --help; 1 after a mismatch, an unexpected "
              "disconnect, a breach or a server that died; 2 for a bad command line.");
   app.add_option("--host", options.host, "server address (loopback only)")->capture_default_str();
   // Taken as one text here and split into two numbers after the parse.
   app.add_option("--ports", ports, "the two ports: plain TLS, then client-certificate TLS")
       ->required();
   app.add_option("--duration", options.duration, "seconds of soak")
       ->check(CLI::Range(0.0, 86400.0));
   app.add_option("--seed", options.seed, "seed of every random choice")->capture_default_str();
   app.add_option("--ca", options.caFile, "PEM roots to verify the server with")->required();
   app.add_option("--client-cert", options.clientCertFile,
                  "PEM client certificate and key for the second port (key pass phrase from "
                  "$KELVANE_PASS_PHRASE)")
       ->required();
   // Not required: without it the rogue-cert kind is switched off further down.
   app.add_option("--rogue-cert", options.rogueCertFile,
                  "PEM certificate and key issued by a root the server does not trust");
   app.add_option("--server-pid", options.serverPid,
                  "the server's process, for its peak RSS and liveness");
   app.add_option("--clients", options.clients, "concurrent client threads")
       ->check(CLI::Range(1U, 256U));
   app.add_option("--io-timeout", options.ioTimeout,
                  "seconds an expected reply may take before it counts as lost")
       ->check(CLI::Range(0.1, 3600.0));
   app.add_option("--burst-size", options.burstSize, "connections per connect/drop burst")
       ->check(CLI::Range(1U, 10000U));
   app.add_option("--burst-interval", options.burstInterval, "seconds between bursts, at least");
   app.add_option("--handshake-timeout", options.handshakeTimeout,
                  "the server's handshake time-out in seconds: stalled-handshake clients expect "
                  "to be reset after it (0: that kind is left out)")
       ->check(CLI::Range(0.0, 3600.0));
   app.add_option("--junk-clients", options.junkClients,
                  "threads that connect, send an HTTP request and close, all the time")
       ->capture_default_str();
   app.add_option("--log-file", options.logFile,
                  "the server's log: its growth is reported, and must stay bounded (quiet "
                  "server only)");
   app.add_option("--kinds", kinds, "comma-separated client kinds to run (default: all)");
   app.add_option("--idle", options.idleConnections,
                  "idle scale mode: hold this many TLS connections open, then measure")
       ->check(CLI::Range(0U, 1000000U));
   app.add_option("--idle-batch", options.idleBatch, "idle connections being opened at once")
       ->check(CLI::Range(1U, 10000U));
   app.add_option("--idle-timeout", options.idleTimeout, "seconds for opening them all");
   app.add_option("--idle-hold", options.idleHold, "seconds to wait before measuring");
   app.add_option("--idle-ready-file", options.idleReadyFile,
                  "idle mode: create this file once measured, then wait for the server "
                  "(--server-pid) to end and check that it closed every idle connection");

   // A value here means the run is over, as after --help or a bad option; until this call the
   // bound variables hold only their defaults.
   if (const std::optional<int> exitCode = Velmora::CommandLine::ParseAndReport(app, argc, argv))
   {
      std::exit(*exitCode); // NOLINT(concurrency-mt-unsafe): before any thread starts
   }

   char comma = 0;
   unsigned first = 0;
   unsigned second = 0;
   std::istringstream portText(ports);
   // For 5001,5002 the stream yields 5001, the comma and 5002. The range test matters for the
   // 16-bit casts below, which would turn 70000 into 4464.
   if (!(portText >> first >> comma >> second) || comma != ',' || first == 0 || second == 0 ||
       first > 65535 || second > 65535)
   {
      Usage("--ports wants two port numbers, as 5001,5002");
   }
   options.ports[0] = static_cast<std::uint16_t>(first);
   options.ports[1] = static_cast<std::uint16_t>(second);
   // Only the host is settled here; a user of the address puts the port into a copy, as
   // RunJunkClient does.
   options.address = ResolveLoopback(options.host);

   if (!kinds.empty())
   {
      // Naming any kind replaces the default set, so everything is cleared before the named ones
      // are turned on.
      options.enabled.assign(options.enabled.size(), false);
      std::istringstream list(kinds);
      std::string name;
      // With reset,flood the entries 2 and 9 end up enabled. Names must match exactly, so a space
      // after the comma makes a name unknown, while naming a kind twice changes nothing.
      while (std::getline(list, name, ','))
      {
         bool known = false;
         for (std::size_t i = 0; i < std::size(kKindNames); ++i)
         {
            if (name == kKindNames[i])
            {
               options.enabled[i] = true;
               known = true;
            }
         }
         if (!known)
         {
            Usage("unknown kind \"" + name + "\"");
         }
      }
   }
   if (options.handshakeTimeout == 0)
   {
      // Asking for stalled clients by name without the time-out is an error, because they could
      // not tell when to expect the reset. When the kind is merely on by default, it is dropped
      // without a message.
      if (!kinds.empty() && options.enabled[static_cast<std::size_t>(Kind::Stalled)])
      {
         Usage("stalled-handshake clients need the server's --handshake-timeout");
      }
      options.enabled[static_cast<std::size_t>(Kind::Stalled)] = false;
   }
   if (options.rogueCertFile.empty())
   {
      // Dropped without a message, even if --kinds named it.
      options.enabled[static_cast<std::size_t>(Kind::RogueCert)] = false;
   }
   return options;
}

std::string ClientKeyPassPhrase()
{
   // getenv gives null for an unset variable, and a std::string must not be built from null, hence
   // the test.
   const char* fromEnvironment = std::getenv("KELVANE_PASS_PHRASE");
   return fromEnvironment != nullptr ? fromEnvironment : "mossgate";
}
