#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

// The server process as /proc shows it.
bool ProcessAlive(pid_t pid);
// Resident set size in KiB, or 0 when unknown.
std::uint64_t ResidentKib(pid_t pid);

// Samples the server's RSS every 100 ms on a thread of its own, keeping the
// peak, until destroyed. Does nothing for pid 0.
class RssSampler
{
public:
   explicit RssSampler(pid_t pid);
   ~RssSampler();
   RssSampler(const RssSampler&) = delete;
   RssSampler& operator=(const RssSampler&) = delete;

   // Any thread.
   std::uint64_t PeakKib() const { return m_peak.load(); }

private:
   pid_t m_pid;
   std::atomic<bool> m_stop{false};
   std::atomic<std::uint64_t> m_peak{0};
   std::thread m_thread;
};
