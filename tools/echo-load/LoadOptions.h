#pragma once

#include <cstdint>
#include <string>

enum class TlsMode
{
   None,
   Tls12,
   Tls13
};

struct LoadOptions
{
   std::string host = "127.0.0.1";
   std::uint16_t port = 5001;
   unsigned connections = 1;
   unsigned payload = 1020;
   unsigned inFlight = 1;
   double duration = 10.0;
   unsigned threads = 0; // load processes; 0: one per core, at most 8
   TlsMode tls = TlsMode::None;
   std::string caFile;         // verify the server against these roots when set
   std::string clientCertFile; // certificate followed by its encrypted key
   bool handshakeRate = false; // a new connection for every message
   bool progress = true;
   std::uint32_t seed = 1;
};

// Parses the command line; prints help or an error and exits on bad input.
LoadOptions ParseLoadOptions(int argc, char** argv);

// The pass phrase of the client key: $TIDEWELL_PASS_PHRASE, else
// $KELVANE_PASS_PHRASE, else "mossgate".
std::string ClientKeyPassPhrase();
