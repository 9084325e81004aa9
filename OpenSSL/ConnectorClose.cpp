#include <OpenSSL/Connector.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Velmora::OpenSSL
{

bool CAsyncConnector::SendCloseNotify(const std::function<bool()>& nothingInFlight,
                                      const std::function<bool(const std::string&)>& sendNow)
{
   Win32::CCriticalSection::TryOwner lock(m_lock);
   if (!lock.Entered() || m_failed || m_sendsHeld != 0 || SSL_is_init_finished(m_ssl) != 1 ||
       (SSL_get_shutdown(m_ssl) & SSL_SENT_SHUTDOWN) != 0 || !nothingInFlight())
   {
      return false;
   }

   // Between passes the outgoing BIO is empty: what SSL_shutdown writes into
   // it is the alert alone. SSL_shutdown reports 0 (the peer's alert has not
   // come) or 1 (it has); either way the alert is written.
   std::string alert;
   if (SSL_shutdown(m_ssl) >= 0)
   {
      char chunk[64];
      for (int read = BIO_read(m_outgoing, chunk, sizeof chunk); read > 0;
           read = BIO_read(m_outgoing, chunk, sizeof chunk))
      {
         alert.append(chunk, static_cast<std::size_t>(read));
      }
   }
   // A failure here says nothing the close would not say: it is not traced.
   ERR_clear_error();
   return !alert.empty() && sendNow(alert);
}

} // namespace Velmora::OpenSSL
