#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What one connection of the soak does. Well-behaved and trickle clients
// expect every echo; the others misbehave on purpose.
enum class Kind
{
   WellBehaved,  // pipelined messages, random write splits and read sizes
   Trickle,      // one byte per write (and per TLS record)
   Reset,        // abortive close in the middle of a message
   HalfClose,    // messages, then a TCP half-close; the echoes must still come
   Garbage,      // bytes that are no ClientHello
   HelloSilence, // a ClientHello, then nothing
   Oversize,     // a length field above 1020: the refusal text, then a close
   NoCert,       // second port without a client certificate
   RogueCert,    // second port with a certificate from an unknown root
   Flood,        // messages as fast as it can, reading nothing; then every echo
   Burst,        // a thousand connections opened and dropped at once
   Stalled,      // stops part-way through its handshake: the server must reset it
   Count
};

const char* KindName(Kind kind);

struct SoakOptions
{
   std::string host = "127.0.0.1";
   sockaddr_in address{}; // host, resolved; the port is filled per connection
   std::uint16_t ports[2] = {0, 0};
   double duration = 20;
   std::uint64_t seed = 1;
   std::string caFile;
   std::string clientCertFile;
   std::string rogueCertFile;
   pid_t serverPid = 0;
   unsigned clients = 8;
   double ioTimeout = 30; // seconds any single expected reply may take
   unsigned burstSize = 1000;
   double burstInterval = 8; // seconds between two bursts, at least
   // The server's handshake time-out in seconds; 0 (not known) leaves the
   // stalled-handshake kind out.
   double handshakeTimeout = 0;
   // Threads sending junk (an HTTP request, then a close) all the time.
   unsigned junkClients = 2;
   // The server's log, whose growth during the soak is reported and must
   // stay within the bound of its trace limits; empty: not measured.
   std::string logFile;
   std::vector<bool> enabled = std::vector<bool>(static_cast<std::size_t>(Kind::Count), true);

   // Idle scale mode (instead of the soak) when non-zero.
   unsigned idleConnections = 0;
   unsigned idleBatch = 100;
   double idleTimeout = 600; // seconds for opening all of them
   double idleHold = 3;      // seconds to let the server settle before measuring
   // Created once measured, with every idle connection still open: the
   // caller then shuts the server down, and each of them must be closed.
   std::string idleReadyFile;
};

// Parses the command line; exits with 2 on a usage error.
SoakOptions ParseSoakOptions(int argc, char** argv);

// The pass phrase of the client keys: $KELVANE_PASS_PHRASE or the default.
std::string ClientKeyPassPhrase();
