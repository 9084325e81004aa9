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

// Not shared, as TScopeGuard.
template <typename Action> class TOnUnwind
{
public:
   explicit TOnUnwind(Action action) noexcept(noexcept(Action(std::move(action))))
       : m_action(std::move(action))
   {
   }

   ~TOnUnwind()
   {
      // More exceptions in flight than when the guard was made: this scope
      // is being left by one (a guard made inside a catch handler sees the
      // handled one in neither count).
      if (m_active && std::uncaught_exceptions() > m_uncaught)
      {
         m_action();
      }
   }

   TOnUnwind(const TOnUnwind&) = delete;
   TOnUnwind& operator=(const TOnUnwind&) = delete;

   // The step will not run.
   void Dismiss() noexcept { m_active = false; }

private:
   Action m_action;
   int m_uncaught = std::uncaught_exceptions();
   bool m_active = true;
};

} // namespace Velmora::Win32
