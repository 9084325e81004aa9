#pragma once

// A bounded wait for a condition that other threads make true, for tests
// that have no event to wait on: looks every millisecond until `condition()`
// holds (then true) or `limit` has passed (then false).

#include <chrono>
#include <thread>

namespace Velmora::Test
{

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
   const auto deadline = std::chrono::steady_clock::now() + limit;
   while (!condition())
   {
      if (std::chrono::steady_clock::now() > deadline)
      {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

} // namespace Velmora::Test
