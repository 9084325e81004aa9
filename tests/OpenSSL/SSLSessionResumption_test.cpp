#include <OpenSSL/SSLSocketServer.h>

#include <tests/OpenSSL/support/SSLServerFixture.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <string>

namespace
{

using namespace Velmora::Test;

// How a client asks to resume: a session id held in the server's cache, or
// a ticket the server issued.
struct Resumption
{
   const char* name;
   int maxVersion;
   bool tickets;
};

const Resumption kResumptions[] = {
    {"TLS 1.2 session id", TLS1_2_VERSION, false},
    {"TLS 1.2 ticket", TLS1_2_VERSION, true},
    {"TLS 1.3 ticket", TLS1_3_VERSION, true},
};

SSL_CTX* ResumingClientContext(const Resumption& resumption, bool withCertificate)
{
   SSL_CTX* context = MakeClientContext(withCertificate, resumption.maxVersion);
   if (!resumption.tickets)
   {
      SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
   }
   return context;
}

class SessionResumption : public SSLSocketServer
{
protected:
   // One echoed round trip on `port`, offering `session` when there is one.
   // Returns the session the connection ended with (the caller frees it),
   // or null when the connection failed; `reused` says whether the server
   // resumed the offered session.
   static SSL_SESSION* RoundTrip(SSL_CTX* context, std::uint16_t port, SSL_SESSION* session,
                                 bool& reused)
   {
      Client client(context, port);
      if (session != nullptr)
      {
         SSL_set_session(client.Handle(), session);
      }
      reused = false;
      // A TLS 1.3 server refuses a client without a certificate after the
      // client has finished: the echo shows whether it got in.
      if (!client.Connect() || !client.Write("resume?") || client.Read(7) != "resume?")
      {
         ERR_clear_error();
         return nullptr;
      }
      reused = SSL_session_reused(client.Handle()) == 1;
      // The echo came after the server's tickets, so this is the session a
      // later connection can offer. A connection closed without close_notify
      // would leave it unfit for resumption, on both sides.
      SSL_SESSION* ended = SSL_get1_session(client.Handle());
      SSL_shutdown(client.Handle());
      return ended;
   }
};

// A session resumes only on a listener that demands the same of the client:
// within a listener it does, across the two it is refused and the handshake
// is a full one (which a client with a certificate passes on both).
TEST_F(SessionResumption, ResumesOnlyWhereTheClientCertificateDemandIsTheSame)
{
   struct Path
   {
      const char* name;
      EchoingServer* from;
      EchoingServer* to;
      bool resumed;
   };
   const Path paths[] = {
       {"open to open", open.get(), open.get(), true},
       {"certificate to certificate", strict.get(), strict.get(), true},
       {"open to certificate", open.get(), strict.get(), false},
       {"certificate to open", strict.get(), open.get(), false},
   };

   std::map<EchoingServer*, int> connections;
   for (const Resumption& resumption : kResumptions)
   {
      SCOPED_TRACE(resumption.name);
      SSL_CTX* context = ResumingClientContext(resumption, true);
      for (const Path& path : paths)
      {
         SCOPED_TRACE(path.name);
         bool reused = true;
         SSL_SESSION* first = RoundTrip(context, path.from->GetListeningPort(), nullptr, reused);
         ASSERT_NE(first, nullptr);
         EXPECT_FALSE(reused);
         ASSERT_EQ(SSL_SESSION_is_resumable(first), 1);

         SSL_SESSION* second = RoundTrip(context, path.to->GetListeningPort(), first, reused);
         EXPECT_NE(second, nullptr);
         EXPECT_EQ(reused, path.resumed);
         SSL_SESSION_free(second);
         SSL_SESSION_free(first);
         ++connections[path.from];
         ++connections[path.to];
      }
      SSL_CTX_free(context);
   }

   EXPECT_TRUE(AllReleased(*open, connections[open.get()]));
   EXPECT_TRUE(AllReleased(*strict, connections[strict.get()]));
   EXPECT_EQ(JoinErrors(*open) + JoinErrors(*strict), "");
}

// The hole this closes: a client without a certificate takes a session made
// on the open listener to the one that demands a certificate. It is not let
// in, with session ids as with tickets, and the session is not resumed.
TEST_F(SessionResumption, SessionFromTheOpenListenerDoesNotStandInForACertificate)
{
   int refused = 0;
   for (const Resumption& resumption : kResumptions)
   {
      SCOPED_TRACE(resumption.name);
      SSL_CTX* context = ResumingClientContext(resumption, false);
      bool reused = true;
      SSL_SESSION* session = RoundTrip(context, open->GetListeningPort(), nullptr, reused);
      ASSERT_NE(session, nullptr);

      SSL_SESSION* smuggled = RoundTrip(context, strict->GetListeningPort(), session, reused);
      EXPECT_EQ(smuggled, nullptr);
      EXPECT_FALSE(reused);
      SSL_SESSION_free(smuggled);
      SSL_SESSION_free(session);
      SSL_CTX_free(context);
      ++refused;
   }

   EXPECT_TRUE(AllReleased(*strict, refused));
   EXPECT_EQ(strict->received, "");
   EXPECT_NE(JoinErrors(*strict).find("peer did not return a certificate"), std::string::npos);
}

} // namespace
