/*
 * Sends trace text to a replaceable sink or, with none set, to standard error when tracing is on.
 */
#include <client/Afx/DebugOutput.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

namespace
{

std::mutex g_sinkLock;
std::shared_ptr<std::function<void(const std::string&)>> g_sink;

bool DebuggerAttached()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line))
   {
      if (line.rfind("TracerPid:", 0) == 0)
      {
         // The prefix is 10 characters long, so parsing starts right behind it; a value of 0 means
         // no tracer.
         return std::atoi(line.c_str() + 10) != 0;
      }
   }
   return false;
}

bool TraceToStandardError()
{
   // Decided once, at the first call that gets here; a debugger attached later changes nothing.
   static const bool enabled = std::getenv("TIDEWELL_TRACE") != nullptr || DebuggerAttached();
   return enabled;
}

} // namespace

void OutputDebugStringA(const char* text)
{
   std::shared_ptr<std::function<void(const std::string&)>> sink;
   {
      std::lock_guard<std::mutex> owner(g_sinkLock);
      // The copy keeps the sink alive while it runs unlocked, so it may itself call
      // SetDebugOutputSink.
      sink = g_sink;
   }
   if (sink)
   {
      (*sink)(text);
   }
   else if (TraceToStandardError())
   {
      std::fputs(text, stderr);
   }
}

void SetDebugOutputSink(std::function<void(const std::string&)> sink)
{
   std::lock_guard<std::mutex> owner(g_sinkLock);
   g_sink =
       sink ? std::make_shared<std::function<void(const std::string&)>>(std::move(sink)) : nullptr;
}
