#pragma once

#include "SoakOptions.h"
#include "SoakScenarios.h"

#include <atomic>
#include <random>

// Opens `options.burstSize` TCP connections to either port at once, waits a
// bounded time for them to connect, and drops them all, about half with a
// reset. Counts the connections made. Any thread; uses its own descriptors.
void RunBurst(const SoakOptions& options, SoakCounters& counters, const std::atomic<bool>& stop,
              std::mt19937_64& random);
