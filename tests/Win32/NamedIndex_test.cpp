/*
 * Checks a registry that gives names consecutive indices from 0 until it is locked. Lookups go on
 * working after the lock, but whatever could add a name is refused. Failures are compared by place
 * and full message, and the count or the next index shows that a refused call left nothing behind.
 */
#include <Win32/NamedIndex.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

using Velmora::Win32::CException;
using Velmora::Win32::CNamedIndex;

// Fails if the action returns normally or throws a CException with another place or text. An
// exception of another type is not caught here and fails the test through the framework.
void ExpectThrows(const std::function<void()>& action, const std::wstring& where,
                  const std::wstring& message)
{
   try
   {
      action();
      ADD_FAILURE() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), where);
      EXPECT_EQ(e.Message(), message);
   }
}

TEST(NamedIndex, IndicesCountFromZeroInOrderOfRegistration)
{
   CNamedIndex index;
   EXPECT_EQ(index.Add(L"first"), 0u);
   EXPECT_EQ(index.Add(L"second"), 1u);
   EXPECT_EQ(index.Add(L"Second"), 2u); // names are case-sensitive
   EXPECT_EQ(index.Find(L"second"), 1u);
   EXPECT_EQ(index.Count(), 3u);
   EXPECT_FALSE(index.IsLocked());
}

TEST(NamedIndex, LockingRefusesEveryAdditionAndIsRepeatable)
{
   CNamedIndex index;
   index.Add(L"a");
   index.Add(L"b");
   EXPECT_EQ(index.Lock(), 2u);
   EXPECT_TRUE(index.IsLocked());
   const std::wstring locked = L"Can not add new named index. Indices are locked";
   ExpectThrows([&] { index.Add(L"c"); }, L"CNamedIndex::Add()", locked);
   // Even a known name is refused once locked.
   ExpectThrows([&] { index.FindOrAdd(L"a"); }, L"CNamedIndex::Add()", locked);
   ExpectThrows([&] { index.FindOrAdd(L"c"); }, L"CNamedIndex::Add()", locked);
   // Locking again is no error and returns the same count.
   EXPECT_EQ(index.Lock(), 2u);
   EXPECT_EQ(index.Find(L"b"), 1u);
}

TEST(NamedIndex, FindOrAddReturnsTheOldIndexWithoutRegisteringAgain)
{
   CNamedIndex index;
   EXPECT_EQ(index.FindOrAdd(L"CThreadPool::PerConnectionDataIndex"), 0u);
   EXPECT_EQ(index.FindOrAdd(L"other"), 1u);
   // The name is already known, so its first index comes back and the count stays at 2.
   EXPECT_EQ(index.FindOrAdd(L"CThreadPool::PerConnectionDataIndex"), 0u);
   EXPECT_EQ(index.Count(), 2u);
}

TEST(NamedIndex, DuplicateAndUnknownNamesThrowAndChangeNothing)
{
   CNamedIndex index;
   index.Add(L"slot");
   ExpectThrows([&] { index.Add(L"slot"); }, L"CNamedIndex::Add()",
                L"Named index \"slot\" already exists");
   EXPECT_EQ(index.Count(), 1u);
   ExpectThrows([&] { index.Find(L"missing"); }, L"CNamedIndex::Find()",
                L"Named index \"missing\" does not exist");
   ExpectThrows([&] { index.Find(L""); }, L"CNamedIndex::Find()",
                L"Named index \"\" does not exist");
   // The refused duplicate used up no index: "slot" holds 0 and the next name gets 1.
   EXPECT_EQ(index.Add(L"next"), 1u);
}

} // namespace
