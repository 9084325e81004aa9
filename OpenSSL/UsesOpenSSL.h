#pragma once

// Process-wide use of the OpenSSL library (CUsesOpenSSL) and the owner of
// the SSL context every connection is created from (CSSLContext).

#include <openssl/types.h>

namespace Velmora::OpenSSL
{

// Makes the library usable by the process: error strings, ciphers and
// digests, and, when asked, a table of operating-system mutexes behind
// OpenSSL's static locks.
//
// OpenSSL 3 locks itself and consults no locking callback, so the table is
// kept for its observable rules only: the first object decides whether the
// process runs with locking, a later object asking otherwise is refused, and
// the object that created the table removes it.
class CUsesOpenSSL
{
public:
   // Main thread, before any SSL work. Throws the plain text "TODO" when
   // `useLocking` differs from the choice the first object of the process
   // made (also after that object is gone).
   explicit CUsesOpenSSL(bool useLocking);

   // Main thread, after all SSL work: removes the lock table if this object
   // installed it. Never throws.
   ~CUsesOpenSSL();

   CUsesOpenSSL(const CUsesOpenSSL&) = delete;
   CUsesOpenSSL& operator=(const CUsesOpenSSL&) = delete;

   // Any thread: whether this object installed the lock table.
   bool OwnsLocking() const { return m_ownsLocking; }

private:
   bool m_ownsLocking;
};

// Any thread: creates and installs the lock table unless one is installed;
// true if this call did it.
bool SetupLocking();

// Only from the destructor of the object that installed the table, while no
// SSL work is in progress: removes the table; nothing when none is installed.
void CleanupLocking();

// Any thread: whether a lock table is installed.
bool IsLockingInstalled();

// The static-lock callback: takes (mode has bit 1, CRYPTO_LOCK) or gives back
// lock `n` of the table, on the calling thread. `file` and `line` are unused.
void LockingCallback(int mode, int n, const char* file, int line);

// Owns one SSL_CTX for the lifetime of the servers that use it.
class CSSLContext
{
public:
   // The constructing thread, before any connection is made from the
   // context: takes ownership of `context`; throws the plain text "TODO" when
   // it is null. The context's certificates and trusted roots are prepared
   // for use by several threads at once.
   explicit CSSLContext(SSL_CTX* context);

   // Frees the context (OpenSSL keeps it alive while SSL objects made from
   // it still exist).
   ~CSSLContext();

   CSSLContext(const CSSLContext&) = delete;
   CSSLContext& operator=(const CSSLContext&) = delete;

   // Any thread: the context; ownership stays here.
   SSL_CTX* GetContext() const { return m_context; }

private:
   SSL_CTX* m_context;
};

} // namespace Velmora::OpenSSL
