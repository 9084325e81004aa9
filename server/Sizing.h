#pragma once

// The sizes and time limits kelvane is built with, one name each, so that
// main reads as the list of its objects and a change of size has one place.
// Times are in milliseconds.

#include <cstdint>

namespace Velmora::Kelvane::Sizing
{

// I/O worker pool: its thread count; 0 is two threads per processor.
inline constexpr std::uint32_t kIOThreads = 0;

// I/O worker pool: how many steps of nice its threads lower their priority by, below the echo
// pool's thread and workers (see CThreadPool::KeepPoolThreadAhead). At 64 connections, with the
// pool thread raised: 119-130k msg/s against 100-112k at 0; without the privilege to raise it:
// 103k at 10 against 98k at 5 (113k at 15, which would leave the I/O threads too little of a
// machine shared with other programs).
inline constexpr int kFeederNice = 10;

// Every waiting thread (I/O threads, the echo pool's thread and workers): how long it may spin
// before it sleeps, in microseconds (the platform's default). Spins follow the load, so at many
// connections a wait seldom needs this long; a lone connection's messages come further apart,
// and only longer spins catch them (--spin).
inline constexpr std::uint32_t kLongestSpinMicroseconds = 50;

// Shared lock pool: how many locks sockets and lists hash onto.
inline constexpr std::uint32_t kSharedLocks = 47;
// Shared lock pool: the multiplier of its text-key hash.
inline constexpr std::uint32_t kSharedLockKeyMultiplier = 37;

// Echo worker pool: workers started with the pool.
inline constexpr std::uint32_t kInitialWorkers = 5;
// Echo worker pool: workers it never shrinks below.
inline constexpr std::uint32_t kMinWorkers = 5;
// Echo worker pool: workers it never grows beyond.
inline constexpr std::uint32_t kMaxWorkers = 20;
// Echo worker pool: idle workers it keeps before it ends some.
inline constexpr std::uint32_t kMaxDormantWorkers = 5;
// Echo worker pool: how often its own thread resizes it.
inline constexpr std::uint32_t kPoolMaintenancePeriodMs = 5000;
// Echo worker pool: how long a dispatch waits for a worker to take the item
// before the pool starts another one.
inline constexpr std::uint32_t kDispatchTimeoutMs = 100;
// Echo worker pool: how long a dispatch waits when every worker it may have
// is busy.
inline constexpr std::uint32_t kMaxWorkersDispatchTimeoutMs = 10000;
// Echo worker pool: how long its shutdown waits for busy workers before it
// terminates them.
inline constexpr std::uint32_t kPoolShutdownTimeoutMs = 15000;

// Socket allocator: sockets kept for reuse.
inline constexpr std::uint32_t kMaxPooledSockets = 10;

// Buffer allocator: the size of a read or write buffer, in bytes.
inline constexpr std::uint32_t kBufferSize = 1024;
// Buffer allocator: buffers kept for reuse.
inline constexpr std::uint32_t kMaxPooledBuffers = 10;

// Echo server: the size of a message buffer, which bounds a message
// (length field included), in bytes.
inline constexpr std::uint32_t kMessageBufferSize = 1024;
// Echo server: the local address it listens on; 0 is every interface.
inline constexpr std::uint32_t kListenAddress = 0;

// Shutdown: how long it waits for the connections just reset to give their
// sockets back before the pools stop.
inline constexpr int kSocketsComeBackLimitMs = 5000;
// Shutdown: how often it looks whether they have come back.
inline constexpr int kSocketsComeBackPollMs = 1;

} // namespace Velmora::Kelvane::Sizing
