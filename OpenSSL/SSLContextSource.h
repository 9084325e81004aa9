#pragma once

// The SSL context that new connections are made from, replaceable while the
// server runs: a reload builds a new context and puts it here; connections
// made from then on take the new one, while every connection already open
// keeps the context it was made from (its SSL object holds a reference).

#include <memory>
#include <mutex>

#include <openssl/types.h>

namespace Velmora::OpenSSL
{

class CSSLContext;

class CSSLContextSource
{
public:
   // The constructing thread: the first context is `first`, which stays the
   // caller's and must outlive this object and every connection made from it.
   explicit CSSLContextSource(const CSSLContext& first);

   ~CSSLContextSource();

   CSSLContextSource(const CSSLContextSource&) = delete;
   CSSLContextSource& operator=(const CSSLContextSource&) = delete;

   // Any thread, once per new connection (never per message): the context
   // to make it from. The holder keeps that context alive, so an SSL object
   // made from it before the holder goes is safe against a Replace meanwhile.
   std::shared_ptr<const CSSLContext> Current() const;

   // Any thread: takes ownership of `context` (prepared as CSSLContext
   // prepares it) and makes it the current one; the previous context is
   // freed once nothing holds it any more (connections made from it keep
   // OpenSSL's own reference). Throws the plain text "TODO" for a null
   // context, leaving the current one in place.
   void Replace(SSL_CTX* context);

private:
   // Taken once per new connection and per reload, never per message. (The
   // standard library's atomic shared pointer was tried: its load releases
   // its internal lock without release ordering, which ThreadSanitizer
   // rightly reports against a concurrent store.)
   mutable std::mutex m_lock;
   std::shared_ptr<const CSSLContext> m_current;
};

} // namespace Velmora::OpenSSL
