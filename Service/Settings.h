#pragma once

// The settings of every piece a service is built from, each with a named
// default that a service should start with. A service fills in what it
// wants different and passes the struct on; nothing else takes numbers.

#include <cstdint>
#include <string>

namespace Velmora::Service
{

// Engines side by side: each has its own I/O threads, lock pool, socket and
// buffer allocators and server; the first engine's server listens and deals
// the connections out to all of them in turn.
struct EngineSettings
{
   // Engines (0: one per processor).
   std::uint32_t engines = 0;
   // I/O threads of each engine (0: one per engine when there are several,
   // two per processor for a single engine).
   std::uint32_t threads = 0;
   // Bytes of one I/O buffer: a receive, a decrypted piece, a record sent.
   // Room for many messages in one receive, so that a read rarely fills it.
   std::uint32_t bufferSize = 16384;
   // Given-back buffers kept for reuse, shared out among the engines (0: all).
   std::uint32_t freeBuffers = 4096;
   // Given-back sockets kept for reuse, shared out among the engines (0: all).
   std::uint32_t freeSockets = 1024;
   // Locks of each engine's pool, which the sockets borrow by their address,
   // and the multiplier that spreads the addresses over them.
   std::uint32_t lockPoolSize = 47;
   std::uint32_t lockPoolMultiplier = 37;
   // Ready sockets one wait for readiness takes, all run by the thread that waited, one after
   // another (0: kSingleThreadReadinessBatch for engines of one I/O thread, which share a burst
   // with no one, the queue's default for engines of several).
   std::uint32_t readinessBatch = 0;
   static constexpr std::uint32_t kSingleThreadReadinessBatch = 32;
};

// Where the pass phrase of an encrypted private key comes from: the first
// line of `file` when one is named, else the environment variable, else the
// default.
struct PassPhraseSettings
{
   std::string file;
   std::string environmentVariable = "VELMORA_PASS_PHRASE";
   std::string defaultPhrase = "mossgate";
};

// The TLS context, read from PEM files (relative names are taken from the
// working directory) when the service starts and again on every reload.
struct TlsSettings
{
   // The certificate chain, leaf first.
   std::string certificateFile = "server.pem";
   // The private key, possibly encrypted (empty: the certificate file holds it).
   std::string keyFile;
   PassPhraseSettings passPhrase;
   // Authorities whose client certificates are accepted (empty: none asked for).
   std::string clientAuthoritiesFile;
   // With authorities: a client without a certificate that verifies fails
   // its handshake.
   bool requireClientCertificate = false;
   // Speed for memory: keep OpenSSL's record buffers (about 34 KiB) with
   // every connection between records instead of allocating them again for
   // each record. A busy engine wants them kept; a service with many idle
   // connections gives them back (the default).
   bool keepRecordBuffers = false;
   // Let OpenSSL take all waiting cipher text in one read instead of a
   // record's header and then its body: one BIO read per record less.
   bool readAhead = false;
   // Let OpenSSL read the received buffers and write its records into the
   // buffers that are sent, instead of copying both through memory BIOs
   // (OpenSSL::CipherTextBIOs::Buffers). No memory is traded.
   bool cipherTextInBuffers = false;
};

struct ServiceSettings
{
   // A numeric IPv4 or IPv6 address ("::" takes both families).
   std::string address = "127.0.0.1";
   // 0: any free port (Start returns the one it got).
   std::uint16_t port = 0;
   // Connections the kernel queues before the accept thread takes them.
   int backlog = 1024;
   // Back-pressure: a connection whose unsent output reaches this many bytes
   // is not read again until it drains below half (0: no bound).
   std::uint32_t maxPendingBytes = 1U << 20;
   // Small sends leave at once instead of waiting for the peer's delayed
   // acknowledgement (TCP_NODELAY).
   bool noDelay = true;
   // How long an orderly shutdown waits for every connection to be given
   // back before it stops the threads anyway.
   std::uint32_t shutdownMilliseconds = 15000;
   // Trace errors only, not every connection.
   bool quiet = false;
   // The trace's log file (every trace line also goes to standard output);
   // empty: the one the program named with Win32::SetLogFileName.
   std::string logFile = "service.log";
   EngineSettings engines;
   TlsSettings tls;
};

} // namespace Velmora::Service
