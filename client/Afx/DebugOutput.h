#pragma once

// The debugger channel. Linux has none: text goes to standard error while a
// debugger is attached (or TIDEWELL_TRACE is set), and a test can capture it.

#include <functional>
#include <string>

// Any thread.
void OutputDebugStringA(const char* text);

// Any thread. Replaces the destination of all trace text; an empty function
// restores the default. The sink is called with no lock of the caller held.
void SetDebugOutputSink(std::function<void(const std::string&)> sink);
