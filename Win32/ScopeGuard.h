#pragma once

// Runs a clean-up step when a scope is left. TScopeGuard runs it on every way
// out; TOnUnwind only when the scope is left by an exception, for the undo of
// a step that the normal path keeps. Dismiss() cancels the step, for a path
// that has handed the duty on.
//
// The step runs in a destructor, perhaps while an exception unwinds: it must
// not throw (a throw ends the process).

#include <exception>
#include <utility>

namespace Velmora::Win32
{

// Not shared: a guard belongs to the thread whose scope it watches.
template <typename Action> class TScopeGuard
{
public:
   explicit TScopeGuard(Action action) noexcept(noexcept(Action(std::move(action))))
       : m_action(std::move(action))
   {
   }

   ~TScopeGuard()
   {
      if (m_active)
      {
         m_action();
      }
   }

   TScopeGuard(const TScopeGuard&) = delete;
   TScopeGuard& operator=(const TScopeGuard&) = delete;

   // The step will not run.
   void Dismiss() noexcept { m_active = false; }

private:
   Action m_action;
   bool m_active = true;
};

namespace Detail
{
// The step of a TOnUnwind: runs the action only if more exceptions are in
// flight than when it was made, i.e. the scope is being left by one (a guard
// made inside a catch handler sees the handled one in neither count).
template <typename Action> struct WhenUnwinding
{
   void operator()()
   {
      if (std::uncaught_exceptions() > uncaught)
      {
         action();
      }
   }

   Action action;
   int uncaught = std::uncaught_exceptions();
};
} // namespace Detail

// Not shared, as TScopeGuard.
template <typename Action> class TOnUnwind : public TScopeGuard<Detail::WhenUnwinding<Action>>
{
public:
   explicit TOnUnwind(Action action)
       : TScopeGuard<Detail::WhenUnwinding<Action>>(
             Detail::WhenUnwinding<Action>{std::move(action)})
   {
   }
};

} // namespace Velmora::Win32
