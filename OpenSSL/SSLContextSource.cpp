#include <OpenSSL/SSLContextSource.h>

#include <OpenSSL/UsesOpenSSL.h>

#include <openssl/ssl.h>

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
   return m_current.load(std::memory_order_acquire);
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
   m_current.store(std::move(replacement), std::memory_order_release);
}

} // namespace Velmora::OpenSSL
