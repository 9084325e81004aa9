#pragma once

// The hex-and-text dump of traffic that the socket traces for the debugger.

#include <string>

// (width - 1) / 3 bytes per line (all on one line for width 0), each line
// "HH HH ... - text\n"; unprintable bytes show as "."; the last line is not
// padded.
std::string DumpData(const unsigned char* data, int length, int width);
