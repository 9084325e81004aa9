#pragma once

#include "SoakOptions.h"
#include "SoakScenarios.h"

// The idle scale mode: opens `options.idleConnections` TLS connections, half
// on each port (with the client certificate on the second), in batches,
// leaves them idle, and reports the server's resident memory per idle
// connection, how fast a fresh connection is echoed on each port, and
// whether the server dropped any idle connection. With a ready file it then
// lets the caller shut the server down and checks that the shutdown closed
// every one of them. Returns the exit code. Main thread only.
int RunIdleScale(const SoakOptions& options, SoakScenarios& scenarios);
