#pragma once

// One counted reference of a CBuffer or a CAsyncSocket, given back when its
// holder goes: whatever path leaves the scope, the reference taken for it is
// released exactly once, unless it was handed on with release(). The holder
// only needs the object's AddRef() and Release().
//
// A release can throw (a socket's last reference closes it and asks the
// manager's hooks). On a normal exit from the scope that exception reaches
// the caller, as a release written at the end of the scope would; while the
// scope is left by an exception it is dropped, so the exception in flight
// is the one the caller sees. Which of the two it is, is asked only once a
// release has failed (std::uncaught_exceptions reads a thread-local of the
// C++ runtime, a dozen times per echo if asked for every holder), so a
// holder that goes while some exception is in flight drops its release's
// failure, also one made inside a destructor that runs during an unwinding.

#include <exception>
#include <utility>

namespace Velmora::Socket
{

// Not shared: one holder belongs to the thread that owns it. The object it
// refers to follows its own rules for the threads that may hold references.
template <typename T> class TReference
{
public:
   TReference() noexcept = default;

   // Takes over a reference the caller owns (null: holds nothing).
   [[nodiscard]] static TReference Adopt(T* object) noexcept { return TReference(object); }

   // Takes a reference of its own (null: holds nothing). AddRef's exception
   // leaves the holder empty, and the count as AddRef left it.
   [[nodiscard]] static TReference AddRef(T* object)
   {
      if (object != nullptr)
      {
         object->AddRef();
      }
      return TReference(object);
   }

   TReference(TReference&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}

   // Releases the reference held before, then holds the other one's.
   TReference& operator=(TReference&& other) noexcept(false)
   {
      if (this != &other)
      {
         T* const previous = std::exchange(m_object, std::exchange(other.m_object, nullptr));
         if (previous != nullptr)
         {
            previous->Release();
         }
      }
      return *this;
   }

   TReference(const TReference&) = delete;
   TReference& operator=(const TReference&) = delete;

   // Throws only on a normal exit, as described at the top.
   ~TReference() noexcept(false) // NOLINT(bugprone-exception-escape)
   {
      T* const object = std::exchange(m_object, nullptr);
      if (object == nullptr)
      {
         return;
      }
      try
      {
         object->Release();
      }
      catch (...)
      {
         // Inside this handler the release's own exception no longer
         // counts: what is left is the one unwinding the holder's scope.
         if (std::uncaught_exceptions() == 0)
         {
            throw;
         }
      }
   }

   T* get() const noexcept { return m_object; }
   T* operator->() const noexcept { return m_object; }
   explicit operator bool() const noexcept { return m_object != nullptr; }

   // Hands the reference on: the caller owns it, the holder is empty.
   T* release() noexcept { return std::exchange(m_object, nullptr); }

   // Gives the reference back now; Release's exception reaches the caller
   // and the holder is empty either way.
   void reset()
   {
      if (T* const object = std::exchange(m_object, nullptr))
      {
         object->Release();
      }
   }

private:
   explicit TReference(T* object) noexcept : m_object(object) {}

   T* m_object = nullptr;
};

} // namespace Velmora::Socket
