#pragma once

// A recursive critical section and its scoped owners.

#include <Platform/Sync/RecursiveMutex.h>

namespace Velmora::Win32
{

class CCriticalSection
{
public:
   CCriticalSection() = default;
   ~CCriticalSection() = default;

   CCriticalSection(const CCriticalSection&) = delete;
   CCriticalSection& operator=(const CCriticalSection&) = delete;

   // Any thread: blocks until the calling thread holds the section (again, if
   // it holds it already).
   void Enter() { m_mutex.Lock(); }

   // The holding thread: gives back one Enter.
   void Leave() { m_mutex.Unlock(); }

   // Any thread: enters only if that needs no waiting; true if it entered.
   bool TryEnter() { return m_mutex.TryLock(); }

   // Any thread: whether the calling thread holds the section.
   bool IsHeldByThisThread() { return m_mutex.IsOwnedByThisThread(); }

   // Scoped: enters on construction, leaves on destruction (same thread).
   class Owner
   {
   public:
      explicit Owner(CCriticalSection& section) : m_section(section) { m_section.Enter(); }
      ~Owner() { m_section.Leave(); }

      Owner(const Owner&) = delete;
      Owner& operator=(const Owner&) = delete;

   private:
      CCriticalSection& m_section;
   };

   // Scoped: enters on construction only if `lock`, and leaves on destruction
   // only if it entered (same thread).
   class ConditionalOwner
   {
   public:
      ConditionalOwner(CCriticalSection& section, bool lock) : m_section(section), m_locked(lock)
      {
         if (m_locked)
         {
            m_section.Enter();
         }
      }
      ~ConditionalOwner()
      {
         if (m_locked)
         {
            m_section.Leave();
         }
      }

      ConditionalOwner(const ConditionalOwner&) = delete;
      ConditionalOwner& operator=(const ConditionalOwner&) = delete;

   private:
      CCriticalSection& m_section;
      bool m_locked;
   };

   // Scoped: enters on construction only if that needs no waiting
   // (TryEnter), and leaves on destruction only if it entered (same thread).
   class TryOwner
   {
   public:
      explicit TryOwner(CCriticalSection& section)
          : m_section(section), m_locked(section.TryEnter())
      {
      }
      ~TryOwner()
      {
         if (m_locked)
         {
            m_section.Leave();
         }
      }

      TryOwner(const TryOwner&) = delete;
      TryOwner& operator=(const TryOwner&) = delete;

      bool Entered() const { return m_locked; }

   private:
      CCriticalSection& m_section;
      bool m_locked;
   };

private:
   Platform::RecursiveMutex m_mutex;
};

} // namespace Velmora::Win32
