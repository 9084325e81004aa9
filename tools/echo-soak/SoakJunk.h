#pragma once

#include "SoakOptions.h"

#include <atomic>
#include <cstdint>
#include <string>

// Junk traffic: connect, send an HTTP request instead of a ClientHello,
// close, again and again until `stop`. Every such connection costs the
// server a failed handshake, and must not cost its log a line: the junk
// clients run beside the soak's others, and the log's growth is measured
// against the bound the server's trace limits guarantee.
void RunJunkClient(const SoakOptions& options, const std::atomic<bool>& stop,
                   std::atomic<std::uint64_t>& connections);

// The size of the file at `path` in bytes, or 0 when it cannot be examined.
std::uint64_t FileSize(const std::string& path);

// The most log growth a second that the server's trace limits allow under
// any traffic of the soak: every kind of repeated failure line (failed
// handshakes, other connection failures, handshake and idle time-outs,
// refusals, failed accepts) at most 5 lines and one "... and N more like it"
// a second, each at most 512 bytes (the longest, a failed handshake's, is
// about 200); a second's worth more for the lines that come once per start
// or end.
inline constexpr std::uint64_t kLogBytesPerSecondBound = 6 * (5 + 1) * 512;
