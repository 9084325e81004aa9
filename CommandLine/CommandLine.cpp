#include <CommandLine/CommandLine.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace Velmora::CommandLine
{

namespace
{

// "unknown argument: X (see --help)", the words in the order they were given
// (CLI11 lists them in an order of its own); empty if none is found.
std::string UnknownArgumentsReport(const CLI::App& app, int argc, const char* const* argv)
{
   std::vector<std::string> unknown = app.remaining(true);
   std::string words;
   std::size_t count = 0;
   for (int i = 1; i < argc; ++i)
   {
      const auto found = std::find(unknown.begin(), unknown.end(), argv[i]);
      if (found != unknown.end())
      {
         unknown.erase(found);
         words += (count++ == 0 ? "" : " ") + std::string(argv[i]);
      }
   }
   if (count == 0)
   {
      return std::string();
   }
   return std::string(count > 1 ? "unknown arguments: " : "unknown argument: ") + words +
          " (see --help)";
}

} // namespace

CParseResult Parse(CLI::App& app, int argc, const char* const* argv)
{
   CParseResult result;
   try
   {
      app.parse(argc, argv);
   }
   catch (const CLI::ParseError& e)
   {
      std::ostringstream out;
      std::ostringstream err;
      // CLI11 gives 0 for --help and --version and a number of its own for
      // each kind of usage error; the programs tell only the two apart.
      result.exitCode = app.exit(e, out, err) == 0 ? 0 : kUsageError;
      result.run = false;
      result.text = out.str();
      if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr)
      {
         result.error = UnknownArgumentsReport(app, argc, argv);
      }
      if (result.error.empty())
      {
         result.error = err.str();
      }
      while (!result.error.empty() && (result.error.back() == '\n' || result.error.back() == '\r'))
      {
         result.error.pop_back();
      }
   }
   return result;
}

std::optional<int> ParseAndReport(CLI::App& app, int argc, const char* const* argv)
{
   const CParseResult result = Parse(app, argc, argv);
   if (result.run)
   {
      return std::nullopt;
   }
   std::fputs(result.text.c_str(), stdout);
   std::fflush(stdout);
   if (!result.error.empty())
   {
      std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), result.error.c_str());
      return kUsageError;
   }
   return result.exitCode;
}

} // namespace Velmora::CommandLine
