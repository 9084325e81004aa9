/*
 * Builds TLS client and server contexts from PEM files and joins two connectors so that handshakes
 * and messages run within ordinary calls. A plaintext buffer given to Write is numbered and
 * queued; the resulting ciphertext goes through SendCipherText straight into the peer's queue, and
 * what the peer decrypts is only counted in bytes. Replies take the same path back, nested inside
 * the sender's call. Both peer pointers must be set before either side sends.
 */
#pragma once

// Connector benchmarks' common ground: contexts over the demonstration
// certificates, and a client connector and a server connector linked back
// to back in memory, no sockets.

#include <OpenSSL/Connector.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>

#include <openssl/ssl.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace Velmora::Bench
{

using Velmora::OpenSSL::CAsyncConnector;
using Velmora::OpenSSL::CSSLContext;
using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::OpenSSL::IPlainTextSink;
using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;

inline int PassPhrase(char* buffer, int size, int, void*)
{
   static const char phrase[] = "mossgate";
   // The array's size includes the terminator, so the buffer must hold nine bytes although the
   // length returned is eight; a smaller one yields 0.
   if (size < static_cast<int>(sizeof phrase))
   {
      return 0;
   }
   std::memcpy(buffer, phrase, sizeof phrase);
   return static_cast<int>(sizeof phrase - 1);
}

inline std::string Cert(const char* name)
{
   return std::string(VELMORA_BENCH_CERTS) + "/" + name;
}

inline SSL_CTX* ServerContext()
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   // Must precede loading the key, since OpenSSL asks for the pass phrase while it reads an
   // encrypted PEM key.
   SSL_CTX_set_default_passwd_cb(context, PassPhrase);
   if (SSL_CTX_use_certificate_chain_file(context, Cert("server.pem").c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(context, Cert("server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_load_verify_locations(context, Cert("root.pem").c_str(), nullptr) != 1)
   {
      throw std::runtime_error("certificates");
   }
   return context;
}

// With `withCertificate` the client presents the demonstration client
// certificate when asked.
inline SSL_CTX* ClientContext(bool withCertificate = false)
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   // Makes the handshake fail unless the server's chain verifies against the root loaded next.
   SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   SSL_CTX_load_verify_locations(context, Cert("root.pem").c_str(), nullptr);
   if (withCertificate)
   {
      SSL_CTX_set_default_passwd_cb(context, PassPhrase);
      if (SSL_CTX_use_certificate_chain_file(context, Cert("client.pem").c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context, Cert("client.pem").c_str(), SSL_FILETYPE_PEM) != 1)
      {
         throw std::runtime_error("certificates");
      }
   }
   return context;
}

// Passes whatever one side sends straight to the other, one numbered buffer
// per piece, within the pump (the lock is recursive, and each side has its
// own).
class CLinkedConnector : public CAsyncConnector, public IPlainTextSink
{
public:
   CLinkedConnector(const CSSLContext& context, CBufferAllocator& allocator)
       : CAsyncConnector(context, *this, allocator)
   {
   }

   CLinkedConnector* peer = nullptr;
   std::uint64_t received = 0;
   std::uint32_t nextRead = 0;
   std::uint32_t nextWrite = 0;

   void Write(CBuffer* buffer)
   {
      // Numbers start at 0 and follow call order, so a buffer written again is renumbered each
      // time.
      buffer->SetSequenceNumber(nextWrite++);
      QueuePlainText(buffer);
   }

private:
   void OnPlainTextQueued(CBuffer*) override {}
   void OnCipherTextQueued(CBuffer*) override {}
   void SendCipherText(CBuffer* buffer) override
   {
      // The counter is the receiver's, so successive pieces reach the peer as 0, 1, 2; peer must
      // not be null here.
      buffer->SetSequenceNumber(peer->nextRead++);
      peer->QueueCipherText(buffer);
   }
   void PlainTextConsumed(std::uint32_t) override {}
   void CipherTextConsumed(std::uint32_t) override {}
   void PlainTextReceived(CBuffer* buffer) override { received += buffer->GetUsed(); }
};

// Each side holds the other's address, so a copied or moved Pair would still point into the old
// one.
struct Pair
{
   Pair(const CSSLContext& serverContext, const CSSLContext& clientContext,
        CBufferAllocator& allocator)
       : server(serverContext, allocator), client(clientContext, allocator)
   {
      server.peer = &client;
      client.peer = &server;
      server.SetAcceptState();
      client.SetConnectState();
   }

   CLinkedConnector server;
   CLinkedConnector client;
};

struct Environment
{
   // Declared first, so it is constructed before the contexts and destroyed after them.
   CUsesOpenSSL uses{true};
   CSSLContext serverContext{ServerContext()};
   CSSLContext clientContext{ClientContext()};
   CBufferAllocator allocator{1024, 10};
};

inline Environment& Shared()
{
   // Built on the first call, which reads the certificates; if that throws, the next call tries
   // again.
   static Environment environment;
   return environment;
}

} // namespace Velmora::Bench
