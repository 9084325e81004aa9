#pragma once

// kelvane's command line. Without arguments the server behaves as it always
// has: ports 5001 and 5002, the full trace, the log "/Velmora.log", the
// control events with their well-known names and the pass phrase of
// PassPhrase.h. An argument it does not know is a usage error.

#include <server/Sizing.h>

#include <cstdint>
#include <string>

namespace Velmora::Kelvane
{

struct CServerOptions
{
   std::string logFile = "/Velmora.log";
   std::string instance; // empty: the well-known event names
   // The first server (no client certificate) and the second (client
   // certificate required). 0 lets the system pick a free port.
   std::uint16_t ports[2] = {5001, 5002};
   // The address both listening sockets bind to: numeric IPv4 or IPv6
   // ("::" is dual stack: IPv4 clients too). Empty: every IPv4 address.
   std::string bind;
   // Only failures and the start and end of the server are traced.
   bool quiet = false;
   // The listen backlog of both listening sockets (the system may cap it).
   int backlog = 50;
   // Empty: the pass phrase comes from the environment or the default.
   std::string passPhraseFile;
   // Seconds a connection may take for its TLS handshake, and an
   // established one may stay without receiving a byte; 0 is no limit.
   std::uint32_t handshakeTimeout = 30;
   std::uint32_t idleTimeout = 0;
   // SO_REUSEPORT on both listening sockets: servers of the same user share
   // the ports, and the kernel spreads the connections among them.
   bool reusePort = false;
   // Engine sizes. The defaults are those the server is designed with (Sizing.h); other values
   // change only speed and memory, nothing a client or the trace sees.
   std::uint32_t ioThreads = Sizing::kIOThreads;          // 0: two per processor
   std::uint32_t bufferSize = Sizing::kBufferSize;        // bytes of a read or write buffer
   std::uint32_t keptBuffers = Sizing::kMaxPooledBuffers; // free buffers kept for reuse
   // Microseconds a waiting thread may spin before it sleeps: longer cuts a lone connection's
   // latency and burns up to that long on every wait.
   std::uint32_t spinMicroseconds = Sizing::kLongestSpinMicroseconds;
};

struct CParsedCommandLine
{
   // False when the program should end at once with exitCode: after --help
   // or --version (text holds what to print) or after an error (error holds
   // the report).
   bool run = true;
   int exitCode = 0;
   std::string text;
   std::string error;
   CServerOptions options;
};

// The main thread, before anything else: parses argv. Never throws for bad
// input; an argument it does not know is an error, so is an instance name
// that is empty or unsafe, a --ports value that is not two port numbers
// separated by a comma, and a --bind value that is not a numeric IPv4 or
// IPv6 address.
CParsedCommandLine ParseServerOptions(int argc, const char* const* argv);

// "P1,P2" into two port numbers (each 0 to 65535, decimal digits only);
// false, leaving `ports` alone, for anything else.
bool ParsePortPair(const std::string& text, std::uint16_t (&ports)[2]);

// Whether `text` is a numeric IPv4 or IPv6 address (an IPv6 one with or
// without square brackets); no name is looked up.
bool IsValidBindAddress(const std::string& text);

// The program's version text.
const char* ServerVersion();

} // namespace Velmora::Kelvane
