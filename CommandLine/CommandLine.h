#pragma once

// How every program of the tree parses its command line with CLI11, so that
// they all answer alike: --help and --version print to standard output and
// end with 0; a usage error (an unknown argument, a missing or bad value) is
// told on standard error, prefixed by the program's name, and ends with 2,
// whatever CLI11's own number for that error is.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace Velmora::CommandLine
{

// The exit code of a bad command line, in every program.
inline constexpr int kUsageError = 2;

struct CParseResult
{
   // False when the program should end at once with exitCode: after --help
   // or --version (text holds what to print) or after a usage error (error
   // holds the report, without a final line end).
   bool run = true;
   int exitCode = 0;
   std::string text;
   std::string error;
};

// The main thread, before anything else: parses argv into app's options.
// Never throws for bad input and prints nothing.
CParseResult Parse(CLI::App& app, int argc, const char* const* argv);

// Parse, then what the result says to print: text to standard output, or
// "NAME: error" to standard error (NAME: app's name). Returns the exit code
// when the program should end now, nothing when it should run.
std::optional<int> ParseAndReport(CLI::App& app, int argc, const char* const* argv);

} // namespace Velmora::CommandLine
