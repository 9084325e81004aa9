#include <OpenSSL/UsesOpenSSL.h>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace
{

using Velmora::OpenSSL::CSSLContext;
using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::OpenSSL::IsLockingInstalled;

// Runs `construct` and returns the text of a thrown character string, or
// nothing when it did not throw one.
template <typename F> std::optional<std::string> ThrownText(F construct)
{
   try
   {
      construct();
   }
   catch (const char* text)
   {
      return std::string(text);
   }
   return std::nullopt;
}

// The locking choice is process-wide and never reset, so the whole story is
// one test, in order.
TEST(UsesOpenSSL, LockTableOwnershipAndTheProcessWideLockingChoice)
{
   ASSERT_FALSE(IsLockingInstalled());
   {
      CUsesOpenSSL first(true);
      EXPECT_TRUE(first.OwnsLocking());
      EXPECT_TRUE(IsLockingInstalled());
      {
         // A second one while the first lives makes no table of its own.
         CUsesOpenSSL second(true);
         EXPECT_FALSE(second.OwnsLocking());
      }
      EXPECT_TRUE(IsLockingInstalled());
   }
   EXPECT_FALSE(IsLockingInstalled());

   {
      // After the owner has gone, a new object installs a fresh table.
      CUsesOpenSSL again(true);
      EXPECT_TRUE(again.OwnsLocking());
      EXPECT_TRUE(IsLockingInstalled());

      // Asking for the other choice is refused, while one lives...
      EXPECT_EQ(ThrownText([] { CUsesOpenSSL without(false); }), "TODO");
      EXPECT_TRUE(IsLockingInstalled());
   }
   // ... and after all are gone.
   EXPECT_EQ(ThrownText([] { CUsesOpenSSL without(false); }), "TODO");
   EXPECT_FALSE(IsLockingInstalled());

   // The library works after all of this.
   SSL_CTX* context = SSL_CTX_new(TLS_method());
   EXPECT_NE(context, nullptr);
   SSL_CTX_free(context);
}

TEST(UsesOpenSSL, LockingCallbackTakesAndGivesBackTheLockOnTheCallingThread)
{
   CUsesOpenSSL uses(true);
   Velmora::OpenSSL::LockingCallback(CRYPTO_LOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
   Velmora::OpenSSL::LockingCallback(CRYPTO_UNLOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);

   // Another thread can take it now; a held lock would block it for ever.
   std::thread other(
       []
       {
          Velmora::OpenSSL::LockingCallback(CRYPTO_LOCK | CRYPTO_READ, 0, __FILE__, __LINE__);
          Velmora::OpenSSL::LockingCallback(CRYPTO_UNLOCK | CRYPTO_READ, 0, __FILE__, __LINE__);
       });
   other.join();
}

int s_freed = 0;

void CountFree(void* /*parent*/, void* /*item*/, CRYPTO_EX_DATA* /*data*/, int /*index*/,
               long /*argl*/, void* /*argp*/)
{
   ++s_freed;
}

TEST(SSLContext, NullIsRefusedAndAValidContextIsFreedExactlyOnce)
{
   EXPECT_EQ(ThrownText([] { CSSLContext context(nullptr); }), "TODO");

   const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, CountFree);
   SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
   ASSERT_NE(raw, nullptr);
   SSL_CTX_set_ex_data(raw, index, raw);
   s_freed = 0;
   {
      CSSLContext context(raw);
      EXPECT_EQ(context.GetContext(), raw);
      EXPECT_EQ(s_freed, 0);
   }
   EXPECT_EQ(s_freed, 1);
}

} // namespace
