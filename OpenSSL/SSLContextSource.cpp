#include <OpenSSL/SSLContextSource.h>

#include <OpenSSL/UsesOpenSSL.h>

#include <openssl/ssl.h>

#include <utility>

namespace Velmora::OpenSSL
{

CSSLContextSource::CSSLContextSource(const CSSLContext& first)
    // Not owned: the caller's object frees it, after this one has gone.
    : m_current(std::shared_ptr<const CSSLContext>(&first, [](const CSSLContext*) {}))
{
}

CSSLContextSource::~CSSLContextSource() = default;

std::shared_ptr<const CSSLContext> CSSLContextSource::Current() const
{
   const std::lock_guard<std::mutex> hold(m_lock);
   return m_current;
}

void CSSLContextSource::Replace(SSL_CTX* context)
{
   if (context == nullptr)
   {
      throw "TODO";
   }
   // Built (and so prepared for several threads) before any thread can see it.
   std::shared_ptr<const CSSLContext> replacement;
   try
   {
      replacement = std::make_shared<const CSSLContext>(context);
   }
   catch (...)
   {
      SSL_CTX_free(context);
      throw;
   }
   std::shared_ptr<const CSSLContext> previous;
   {
      const std::lock_guard<std::mutex> hold(m_lock);
      previous = std::exchange(m_current, std::move(replacement));
   }
   // The previous context is let go outside the lock.
}

} // namespace Velmora::OpenSSL
