#pragma once

// Options of connected TCP sockets.

#include <cstdint>

namespace Velmora::Platform
{

// Any thread holding the socket: setsockopt(IPPROTO_TCP, TCP_NODELAY, 1), so that a small
// send goes out at once instead of waiting for the acknowledgement of the previous one (a
// peer that delays its acknowledgements would otherwise hold every reply that is written in
// parts for tens of milliseconds). Returns 0 or the errno value.
std::uint32_t SetNoDelay(int socket) noexcept;

} // namespace Velmora::Platform
