#include <OpenSSL/UsesOpenSSL.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{

using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::OpenSSL::IsLockingInstalled;

// A process whose first object chose to run without locking.
TEST(UsesOpenSSLWithoutLocking, FirstChoiceWithoutLockingRefusesLockingLater)
{
   {
      CUsesOpenSSL without(false);
      EXPECT_FALSE(without.OwnsLocking());
      EXPECT_FALSE(IsLockingInstalled());
      CUsesOpenSSL another(false);
      EXPECT_FALSE(another.OwnsLocking());
   }

   std::optional<std::string> thrown;
   try
   {
      CUsesOpenSSL with(true);
   }
   catch (const char* text)
   {
      thrown = text;
   }
   EXPECT_EQ(thrown, "TODO");
   // The refused object leaves no table behind.
   EXPECT_FALSE(IsLockingInstalled());
}

} // namespace
