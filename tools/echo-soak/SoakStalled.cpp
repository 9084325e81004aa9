// The stalled-handshake kind: a connection that stops part-way through its
// TLS handshake (before its ClientHello, inside it, after it, or after the
// server's first reply) and must then be reset by the server's handshake
// time-out: neither much earlier nor much later.

#include "SoakScenarios.h"

#include "SoakHelpers.h"

#include <openssl/bio.h>

using namespace SoakHelpers;

namespace
{

// The ClientHello record that a client of `context` sends first.
std::vector<std::uint8_t> ClientHello(SSL_CTX* context)
{
   std::vector<std::uint8_t> hello;
   SSL* ssl = SSL_new(context);
   BIO* in = BIO_new(BIO_s_mem());
   BIO* out = BIO_new(BIO_s_mem());
   if (ssl == nullptr || in == nullptr || out == nullptr)
   {
      BIO_free(in);
      BIO_free(out);
      SSL_free(ssl);
      return hello;
   }
   SSL_set_bio(ssl, in, out);
   SSL_set_connect_state(ssl);
   SSL_do_handshake(ssl);
   char* data = nullptr;
   const long length = BIO_get_mem_data(out, &data);
   if (length > 0)
   {
      hello.assign(data, data + length);
   }
   SSL_free(ssl);
   return hello;
}

} // namespace

void SoakScenarios::StalledHandshake(std::mt19937_64& random)
{
   const auto limit =
       std::chrono::milliseconds(static_cast<long long>(m_options.handshakeTimeout * 1000));
   if (limit.count() == 0)
   {
      return;
   }
   const int portIndex = static_cast<int>(Below(random, 2));
   // Driven byte by byte: the client never gets far enough for TLS.
   SoakConnection connection(nullptr, m_timeout);
   if (connection.Connect(Address(portIndex)) != Io::Ok)
   {
      ++m_counters.connectFailures;
      return;
   }
   ++m_counters.connections[static_cast<std::size_t>(Kind::Stalled)];

   static const char* const kSteps[] = {"before its ClientHello", "inside its ClientHello",
                                        "after its ClientHello", "after the server's reply"};
   const unsigned step = Below(random, 4);
   if (step > 0)
   {
      std::vector<std::uint8_t> hello = ClientHello(portIndex == 0 ? m_plain : m_client);
      if (step == 1)
      {
         hello.resize(std::min<std::size_t>(hello.size(), 1 + Below(random, 40)));
      }
      if (hello.empty() || connection.Write(hello.data(), hello.size()) != Io::Ok)
      {
         ++m_counters.connectFailures;
         return;
      }
      if (step == 3)
      {
         std::uint8_t reply[64];
         std::size_t got = 0;
         if (connection.Read(reply, sizeof reply, got) != Io::Ok)
         {
            ++m_counters.connectFailures;
            return;
         }
      }
   }

   // The server's clock started at its accept, before this one, so an end
   // well before the time-out is a fault; a late one too (the slack covers a
   // loaded machine and the timer's own period).
   const auto stalled = Clock::now();
   std::vector<std::uint8_t> received;
   const bool closed = ReadUntilClosed(connection, received, limit + std::chrono::seconds(15));
   const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalled);
   const std::string where = std::string("stalled-handshake ") + kSteps[step] + " on port " +
                             std::to_string(m_options.ports[portIndex]);
   if (!closed)
   {
      ++m_counters.untimedStalls;
      Note(where + ": still open " + std::to_string(after.count()) + " ms after it stalled");
   }
   else if (after < limit / 2)
   {
      ++m_counters.untimedStalls;
      Note(where + ": ended after " + std::to_string(after.count()) +
           " ms, well before the handshake time-out");
   }
   else
   {
      ++m_counters.handshakeTimeouts;
   }
}
