/*
 * Hands out a name's position in a vector as its index; names are only ever appended, so an index
 * stays valid as long as the object. Registration first checks the lock flag, then searches
 * linearly, where a result equal to the size means the name is absent.
 */
#include <Win32/NamedIndex.h>

#include <Win32/Exception.h>

#include <algorithm>

namespace Velmora::Win32
{

std::size_t CNamedIndex::Add(const std::wstring& name)
{
   CheckNotLocked();
   if (Position(name) != m_names.size())
   {
      throw CException(L"CNamedIndex::Add()", L"Named index \"" + name + L"\" already exists");
   }
   m_names.push_back(name);
   return m_names.size() - 1;
}

std::size_t CNamedIndex::FindOrAdd(const std::wstring& name)
{
   CheckNotLocked();
   const std::size_t position = Position(name);
   if (position != m_names.size())
   {
      return position;
   }
   m_names.push_back(name);
   // The "absent" position is the old size, which is where push_back has just put the name: with
   // two names present, a third gets 2.
   return position;
}

std::size_t CNamedIndex::Find(const std::wstring& name) const
{
   const std::size_t position = Position(name);
   if (position == m_names.size())
   {
      throw CException(L"CNamedIndex::Find()", L"Named index \"" + name + L"\" does not exist");
   }
   return position;
}

std::size_t CNamedIndex::Lock()
{
   m_locked = true;
   return m_names.size();
}

void CNamedIndex::CheckNotLocked() const
{
   if (m_locked)
   {
      // Names Add() even when FindOrAdd was the caller.
      throw CException(L"CNamedIndex::Add()", L"Can not add new named index. Indices are locked");
   }
}

std::size_t CNamedIndex::Position(const std::wstring& name) const
{
   return static_cast<std::size_t>(std::find(m_names.begin(), m_names.end(), name) -
                                   m_names.begin());
}

} // namespace Velmora::Win32
