#pragma once

// TLS key logging for debugging with a packet analyser: when SSLKEYLOGFILE
// names a file, every connection made from a context that has it enabled
// appends its secrets to that file in the NSS key log format, one line per
// secret ("CLIENT_HANDSHAKE_TRAFFIC_SECRET <client random> <secret>", ...).
// Anyone who can read the file can decrypt the recorded traffic, so it is
// created readable by its owner only (0600); an existing file keeps its
// mode. A symbolic link, anything but a regular file, and a file of another
// user are refused. Nothing is logged when the variable is unset or empty.

#include <openssl/types.h>

#include <string>

namespace Velmora::OpenSSL
{

// The environment variable that names the key log file.
inline constexpr const char* kKeyLogVariable = "SSLKEYLOGFILE";

struct CKeyLogResult
{
   // Whether the context now appends its secrets to the file.
   bool logging = false;
   // The one line to show whoever started the program: that secrets are
   // being written and where, or that the file could not be opened (then
   // nothing is logged). Empty when key logging was not asked for.
   std::string warning;
};

// The thread building `context`, before any connection is made from it:
// opens `path` for appending (O_APPEND, created with mode 0600; refused as
// above, with the reason in the warning) and installs
// the key log callback. The context holds the file open until it is freed.
// The callback runs on whichever thread drives a handshake; each line is
// written by one append, so the lines of connections on several threads
// never interleave.
CKeyLogResult EnableKeyLog(SSL_CTX* context, const std::string& path);

// EnableKeyLog with the file $SSLKEYLOGFILE names; nothing (and no warning)
// when it is unset or empty.
CKeyLogResult EnableKeyLogFromEnvironment(SSL_CTX* context);

} // namespace Velmora::OpenSSL
