#pragma once

// A TLS handshake between two contexts over a pair of memory BIOs, on the
// calling thread: no sockets, no threads.

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Velmora::Test
{

// Runs a handshake over memory BIOs between a server made from `context`
// and a client from `clientContext`; true when both sides finished.
// `received`, when given, is set to the number of certificates the server
// sent.
inline bool Handshake(SSL_CTX* context, SSL_CTX* clientContext, EVP_PKEY** serverTempKey = nullptr,
                      int* received = nullptr)
{
   SSL* server = SSL_new(context);
   SSL* client = SSL_new(clientContext);
   BIO* serverSide = nullptr;
   BIO* clientSide = nullptr;
   BIO_new_bio_pair(&serverSide, 0, &clientSide, 0);
   SSL_set_bio(server, serverSide, serverSide);
   SSL_set_bio(client, clientSide, clientSide);
   SSL_set_accept_state(server);
   SSL_set_connect_state(client);

   bool done = false;
   for (int round = 0; round < 20 && !done; ++round)
   {
      const int c = SSL_do_handshake(client);
      const int s = SSL_do_handshake(server);
      done = c == 1 && s == 1;
      if ((c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
          (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ))
      {
         break;
      }
   }
   if (done && serverTempKey != nullptr)
   {
      SSL_get_peer_tmp_key(client, serverTempKey);
   }
   if (done && received != nullptr)
   {
      *received = sk_X509_num(SSL_get_peer_cert_chain(client));
   }
   SSL_free(client);
   SSL_free(server);
   return done;
}

} // namespace Velmora::Test
