#pragma once

// Small consecutive numbers handed out for names, so that components can
// reserve a per-object slot at start-up and learn at locking time how many
// slots there are.

#include <cstddef>
#include <string>
#include <vector>

namespace Velmora::Win32
{

// Filled and locked on one thread before any other thread reads it; after
// Lock() every reader may call Find, Count and IsLocked from any thread.
class CNamedIndex
{
public:
   CNamedIndex() = default;

   CNamedIndex(const CNamedIndex&) = delete;
   CNamedIndex& operator=(const CNamedIndex&) = delete;

   // Start-up thread only. Registers a new name and returns its index; throws
   // CException when locked or when the name is already registered.
   std::size_t Add(const std::wstring& name);

   // Start-up thread only. The index of the name, registered at the end if it
   // is new; throws CException when locked, even for a known name.
   std::size_t FindOrAdd(const std::wstring& name);

   // The index of a registered name; throws CException when there is none.
   std::size_t Find(const std::wstring& name) const;

   // Start-up thread only. Refuses further names for good and returns their
   // number; calling it again returns the same number.
   std::size_t Lock();

   std::size_t Count() const { return m_names.size(); }

   bool IsLocked() const { return m_locked; }

private:
   // Throws the "locked" exception shared by Add and FindOrAdd.
   void CheckNotLocked() const;

   // The position of the name, or Count() when it is not registered.
   std::size_t Position(const std::wstring& name) const;

   std::vector<std::wstring> m_names;
   bool m_locked = false;
};

} // namespace Velmora::Win32
