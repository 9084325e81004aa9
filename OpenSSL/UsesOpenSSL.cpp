#include <OpenSSL/UsesOpenSSL.h>

#include <OpenSSL/CertificateExtensions.h>

#include <Platform/Sync/NativeThread.h>

#include <Win32/CriticalSection.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace Velmora::OpenSSL
{

namespace
{

enum class LockingChoice
{
   Undecided,
   WithoutLocking,
   WithLocking
};

// Serialises the creation of the lock table. Built during static
// initialisation, before main runs.
Win32::CCriticalSection s_lockTableGuard;

// The table, one mutex per static lock; null while not installed. The
// pointer is atomic because IsLockingInstalled may look at it from any
// thread while the main thread installs or removes it.
std::atomic<std::mutex*> s_lockTable{nullptr};
int s_lockCount = 0;

std::atomic<LockingChoice> s_lockingChoice{LockingChoice::Undecided};

void InitialiseLibrary()
{
   // Both calls stand for the loading of error strings and the library's
   // start-up; OpenSSL 3 does them once per process however often it is
   // asked.
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
   OPENSSL_init_ssl(0, nullptr);
   // The library keeps per-thread state (its random generators among it); the I/O and
   // worker threads give theirs back before their end is seen, not after the process has
   // started to exit.
   Platform::AddThreadExitHook(&OPENSSL_thread_stop);
}

} // namespace

bool SetupLocking()
{
   Win32::CCriticalSection::Owner lock(s_lockTableGuard);

   if (s_lockTable.load() != nullptr)
   {
      return false;
   }

   s_lockCount = CRYPTO_num_locks();
   s_lockTable.store(new std::mutex[s_lockCount]);

   // OpenSSL 3 has no static locks: this call is kept for the order of the
   // start-up and does nothing.
   CRYPTO_set_locking_callback(LockingCallback);

   return true;
}

void CleanupLocking()
{
   std::mutex* table = s_lockTable.load();

   if (table != nullptr)
   {
      CRYPTO_set_locking_callback(nullptr);
      s_lockTable.store(nullptr);
      s_lockCount = 0;
      delete[] table;
   }
}

bool IsLockingInstalled()
{
   return s_lockTable.load() != nullptr;
}

void LockingCallback(int mode, int n, const char* /*file*/, int /*line*/)
{
   std::mutex* table = s_lockTable.load();

   if (table == nullptr || n < 0 || n >= s_lockCount)
   {
      return;
   }

   if ((mode & CRYPTO_LOCK) != 0)
   {
      table[n].lock();
   }
   else
   {
      table[n].unlock();
   }
}

CUsesOpenSSL::CUsesOpenSSL(bool useLocking) : m_ownsLocking(useLocking ? SetupLocking() : false)
{
   const LockingChoice wanted =
       useLocking ? LockingChoice::WithLocking : LockingChoice::WithoutLocking;

   LockingChoice recorded = LockingChoice::Undecided;

   if (!s_lockingChoice.compare_exchange_strong(recorded, wanted) && recorded != wanted)
   {
      // No destructor runs for an object whose constructor threw, so a
      // table this object has just installed goes now.
      if (m_ownsLocking)
      {
         CleanupLocking();
      }
      throw "TODO";
   }

   InitialiseLibrary();
}

CUsesOpenSSL::~CUsesOpenSSL()
{
   try
   {
      if (m_ownsLocking)
      {
         CleanupLocking();
      }

      // ERR_free_strings: OpenSSL 3 frees its strings itself at process exit.
   }
   catch (...)
   {
   }
}

CSSLContext::CSSLContext(SSL_CTX* context) : m_context(context)
{
   if (m_context == nullptr)
   {
      throw "TODO";
   }

   CacheCertificateExtensions(m_context);
}

CSSLContext::~CSSLContext()
{
   SSL_CTX_free(m_context);
}

} // namespace Velmora::OpenSSL
