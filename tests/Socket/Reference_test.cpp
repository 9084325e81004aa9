#include <Socket/Reference.h>

#include <Socket/Buffer.h>
#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace
{

using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
using Velmora::Socket::TReference;

// Counts its references; a release can be made to throw.
class Counted
{
public:
   void AddRef() { ++m_ref; }
   void Release()
   {
      // Both counters change before the throw, so a release that fails still counts as done and
      // the tests can check that it ran once.
      --m_ref;
      ++m_releases;
      if (m_throwOnRelease)
      {
         throw std::runtime_error("release failed");
      }
   }

   // Starts at one for the caller's own reference: adopting and giving back ends at 0, adding and
   // giving back ends at 1.
   int m_ref = 1;
   int m_releases = 0;
   bool m_throwOnRelease = false;
};

// One table row: `leave` runs a scenario on a fresh object, and `expectedRef` is the count that
// must remain once it returns.
struct WayOut
{
   const char* name;
   std::function<void(Counted&)> leave;
   int expectedRef;
};

class TReferenceWays : public ::testing::TestWithParam<WayOut>
{
};

// Every row starts from the caller's one reference.
TEST_P(TReferenceWays, GivesBackExactlyWhatItHolds)
{
   Counted object;
   GetParam().leave(object);
   EXPECT_EQ(object.m_ref, GetParam().expectedRef) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TReferenceWays,
    ::testing::Values(WayOut{"adopted, normal exit",
                             [](Counted& o) { const auto r = TReference<Counted>::Adopt(&o); }, 0},
                      WayOut{"adopted, exception",
                             [](Counted& o)
                             {
                                try
                                {
                                   const auto r = TReference<Counted>::Adopt(&o);
                                   throw std::runtime_error("step failed");
                                }
                                catch (const std::runtime_error&)
                                {
                                }
                             },
                             0},
                      WayOut{"added, normal exit",
                             [](Counted& o) { const auto r = TReference<Counted>::AddRef(&o); }, 1},
                      WayOut{"adopted, handed on",
                             [](Counted& o)
                             {
                                auto r = TReference<Counted>::Adopt(&o);
                                EXPECT_EQ(r.release(), &o);
                                EXPECT_FALSE(r);
                             },
                             1},
                      WayOut{"reset twice",
                             [](Counted& o)
                             {
                                auto r = TReference<Counted>::Adopt(&o);
                                r.reset();
                                r.reset();
                             },
                             0},
                      WayOut{"moved into another holder",
                             [](Counted& o)
                             {
                                auto first = TReference<Counted>::Adopt(&o);
                                const TReference<Counted> second(std::move(first));
                                EXPECT_EQ(second.get(), &o);
                             },
                             0},
                      WayOut{"moved over a holder of another reference",
                             [](Counted& o)
                             {
                                o.AddRef();
                                auto first = TReference<Counted>::Adopt(&o);
                                auto second = TReference<Counted>::Adopt(&o);
                                second = std::move(first);
                                EXPECT_EQ(o.m_ref, 1);
                             },
                             0},
                      WayOut{"null holds nothing",
                             [](Counted&)
                             {
                                const auto adopted = TReference<Counted>::Adopt(nullptr);
                                const auto added = TReference<Counted>::AddRef(nullptr);
                                EXPECT_FALSE(adopted || added);
                             },
                             1}),
    [](const auto& row)
    {
       std::string name = row.param.name;
       for (char& c : name)
       {
          c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
       }
       return name;
    });

TEST(TReference, AFailingReleaseOnANormalExitReachesTheCaller)
{
   Counted object;
   object.m_throwOnRelease = true;
   // The exception leaves through the holder's destructor, which works only if that destructor is
   // not noexcept.
   EXPECT_THROW({ const auto r = TReference<Counted>::Adopt(&object); }, std::runtime_error);
   EXPECT_EQ(object.m_releases, 1);
}

TEST(TReference, AFailingReleaseWhileUnwindingLeavesTheExceptionInFlight)
{
   Counted object;
   object.m_throwOnRelease = true;
   try
   {
      // A second exception leaving the destructor during unwinding would end the program through
      // std::terminate, so the holder has to drop the release's failure.
      const auto r = TReference<Counted>::Adopt(&object);
      throw std::logic_error("the step's own failure");
   }
   catch (const std::logic_error& e)
   {
      EXPECT_STREQ(e.what(), "the step's own failure");
   }
   EXPECT_EQ(object.m_releases, 1);
}

// A holder made inside a catch handler: the handled exception is not one
// that unwinds the holder's scope, so a normal exit still reports the
// release's failure; a rethrow drops it.
TEST(TReference, InsideACatchHandlerOnlyTheRethrowCountsAsUnwinding)
{
   Counted object;
   object.m_throwOnRelease = true;
   // Two holders adopt this object one after the other, so it needs two references to end at 0.
   object.m_ref = 2;
   bool releaseFailureSeen = false;
   try
   {
      throw std::logic_error("handled");
   }
   catch (const std::logic_error&)
   {
      try
      {
         const auto r = TReference<Counted>::Adopt(&object);
      }
      catch (const std::runtime_error&)
      {
         releaseFailureSeen = true;
      }
   }
   EXPECT_TRUE(releaseFailureSeen);

   EXPECT_THROW(
       {
          try
          {
             throw std::logic_error("handled, then passed on");
          }
          catch (const std::logic_error&)
          {
             const auto r = TReference<Counted>::Adopt(&object);
             // The rethrow puts the exception in flight again after the holder was made, so its
             // destructor now runs during unwinding.
             throw;
          }
       },
       std::logic_error);
   EXPECT_EQ(object.m_ref, 0);
   EXPECT_EQ(object.m_releases, 2);
}

// With the framework's buffers: every path gives the buffer back to its
// allocator, and the AddRef form leaves the caller's reference alone.
TEST(TReference, BuffersGoBackToTheirAllocatorOnEveryPath)
{
   CBufferAllocator allocator(64, 0);

   // The first 8 bytes fit in the 64-byte buffer; 64 more would make 72.
   EXPECT_THROW(
       {
          const auto buffer = TReference<CBuffer>::Adopt(allocator.Allocate());
          buffer->AddData("12345678", 8);
          buffer->AddData(std::string(64, 'x').c_str(), 64); // does not fit: throws
       },
       Velmora::Win32::CException);
   // The allocator's text is empty once no buffer is out.
   EXPECT_EQ(allocator.DebugString(), L"");

   CBuffer* kept = allocator.Allocate();
   {
      const auto added = TReference<CBuffer>::AddRef(kept);
      EXPECT_EQ(added.get(), kept);
   }
   EXPECT_NE(allocator.DebugString(), L"");
   // The count went to 2 inside the block and is back to the allocation's own 1.
   EXPECT_NE(allocator.DebugString().find(L"Ref: 1 "), std::wstring::npos);
   TReference<CBuffer>::Adopt(kept).reset();
   EXPECT_EQ(allocator.DebugString(), L"");
}

} // namespace
