/*
 * Reads a process's state and resident memory from /proc, opening the file anew for each question.
 * RssSampler calls ResidentKib from its own thread and shares only two atomics with its owner, the
 * stop flag and the peak.
 */
#include "ServerProbe.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

// A process that has exited but has not been reaped still has its /proc entry, so states Z and X
// count as ended.
bool ProcessAlive(pid_t pid)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string line;
   if (!std::getline(stat, line))
   {
      return false;
   }
   // "pid (comm) S ...": the state follows the last parenthesis.
   const std::size_t close = line.rfind(')');
   if (close == std::string::npos || close + 2 >= line.size())
   {
      return false;
   }
   const char state = line[close + 2];
   return state != 'Z' && state != 'X' && state != 'x';
}

std::uint64_t ResidentKib(pid_t pid)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line))
   {
      if (line.rfind("VmRSS:", 0) == 0)
      {
         std::istringstream fields(line.substr(6));
         std::uint64_t kib = 0;
         fields >> kib;
         return kib;
      }
   }
   return 0;
}

RssSampler::RssSampler(pid_t pid) : m_pid(pid)
{
   if (m_pid == 0)
   {
      return;
   }
   m_thread = std::thread(
       [this]
       {
          while (!m_stop.load())
          {
             const std::uint64_t now = ResidentKib(m_pid);
             // Load and store need not be one atomic step, because only this thread writes the
             // peak.
             if (now > m_peak.load())
             {
                m_peak.store(now);
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
       });
}

// The thread uses this object's members, so it has to be joined before they go. The join can last
// the rest of a 100 ms sleep; for pid 0 there is no thread to join.
RssSampler::~RssSampler()
{
   m_stop.store(true);
   if (m_thread.joinable())
   {
      m_thread.join();
   }
}
