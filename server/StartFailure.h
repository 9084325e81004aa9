#pragma once

// What kelvane tells a person on standard error when it cannot start or
// stops because of a failure: one line naming what failed and what to do.
// The trace keeps its own lines ("Unexpected exception", "Exception: ...");
// this is the short account for whoever started the program.

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace Velmora::Win32
{
class CException;
}

namespace Velmora::Kelvane
{

// kelvane's exit codes.
enum ExitCode : int
{
   kExitSuccess = 0,       // orderly shutdown after a good start, --help, --version
   kExitStartFailed = 1,   // could not start: certificates, key, pass phrase, ports, events
   kExitUsage = 2,         // bad command line
   kExitFailedRunning = 3, // started, then stopped by a failure (e.g. a port taken meanwhile)
};

// The main thread: CreateServerContext(); when it fails, `failure` receives
// DescribeContextFailure() and the failure goes on unchanged.
SSL_CTX* CreateServerContextDescribingFailure(std::string& failure);

// The main thread, right after building the server's TLS context failed:
// reads (and empties) the thread's OpenSSL error queue and says which file
// was at fault, OpenSSL's reason and what to do, e.g. "./server.pem: No such
// file or directory - put the server's certificate and key there".
std::string DescribeContextFailure();

// The main thread: a listener on `port` could not start accepting.
std::string DescribeListenFailure(std::uint16_t port, const Win32::CException& e);

// Any other failure, from the text the outermost handler traced.
std::string DescribeOtherFailure(const std::string& traced);

// The line written to standard error: "kelvane: cannot start: " + `what`
// (or "kelvane: stopped after a failure: " once the server had started),
// with a line end.
std::string FailureLine(bool started, const std::string& what);

} // namespace Velmora::Kelvane
