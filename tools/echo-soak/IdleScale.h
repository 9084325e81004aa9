#pragma once

#include "SoakOptions.h"
#include "SoakScenarios.h"

// The idle scale mode: opens `options.idleConnections` TLS connections on
// the first port in batches, leaves them idle, and reports the server's
// resident memory per idle connection, whether a fresh connection is still
// echoed promptly on both ports, and whether the server dropped any idle
// connection. Returns the exit code. Main thread only.
int RunIdleScale(const SoakOptions& options, SoakScenarios& scenarios);
