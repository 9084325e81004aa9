// The SSL connector pump in memory: a client connector and a server
// connector back to back, no sockets. Measures the cost of one message
// through encryption and decryption, and of one whole handshake.

#include <OpenSSL/Connector.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>
#include <Win32/Exception.h>

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{

using Velmora::OpenSSL::CAsyncConnector;
using Velmora::OpenSSL::CSSLContext;
using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::OpenSSL::IPlainTextSink;
using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;

int PassPhrase(char* buffer, int size, int, void*)
{
   static const char phrase[] = "mossgate";
   if (size < static_cast<int>(sizeof phrase))
   {
      return 0;
   }
   std::memcpy(buffer, phrase, sizeof phrase);
   return static_cast<int>(sizeof phrase - 1);
}

std::string Cert(const char* name)
{
   return std::string(VELMORA_BENCH_CERTS) + "/" + name;
}

SSL_CTX* ServerContext()
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   SSL_CTX_set_default_passwd_cb(context, PassPhrase);
   if (SSL_CTX_use_certificate_chain_file(context, Cert("server.pem").c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(context, Cert("server.pem").c_str(), SSL_FILETYPE_PEM) != 1)
   {
      throw std::runtime_error("certificates");
   }
   return context;
}

SSL_CTX* ClientContext()
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   SSL_CTX_load_verify_locations(context, Cert("root.pem").c_str(), nullptr);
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
      buffer->SetSequenceNumber(nextWrite++);
      QueuePlainText(buffer);
   }

private:
   void OnPlainTextQueued(CBuffer*) override {}
   void OnCipherTextQueued(CBuffer*) override {}
   void SendCipherText(CBuffer* buffer) override
   {
      buffer->SetSequenceNumber(peer->nextRead++);
      peer->QueueCipherText(buffer);
   }
   void PlainTextConsumed(std::uint32_t) override {}
   void CipherTextConsumed(std::uint32_t) override {}
   void PlainTextReceived(CBuffer* buffer) override { received += buffer->GetUsed(); }
};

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
   CUsesOpenSSL uses{true};
   CSSLContext serverContext{ServerContext()};
   CSSLContext clientContext{ClientContext()};
   CBufferAllocator allocator{1024, 10};
};

Environment& Shared()
{
   static Environment environment;
   return environment;
}

// One message of state.range(0) bytes from client to server, per iteration.
void BM_ConnectorMessage(benchmark::State& state)
{
   Velmora::Win32::SetLogFileName("/dev/null");
   Environment& environment = Shared();
   Pair pair(environment.serverContext, environment.clientContext, environment.allocator);
   CBuffer* message = environment.allocator.Allocate();
   const std::string payload(static_cast<std::size_t>(state.range(0)), 'm');
   message->AddData(payload.data(), static_cast<std::uint32_t>(payload.size()));
   pair.client.Write(message); // also completes the handshake

   for (auto _ : state)
   {
      pair.client.Write(message);
   }

   message->Release();
   state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
   state.counters["received"] = static_cast<double>(pair.server.received);
}
BENCHMARK(BM_ConnectorMessage)->Arg(16)->Arg(1020);

// A whole handshake (TLS 1.3, RSA 2048 server key) plus one small message.
void BM_ConnectorHandshake(benchmark::State& state)
{
   Velmora::Win32::SetLogFileName("/dev/null");
   Environment& environment = Shared();
   CBuffer* message = environment.allocator.Allocate();
   message->AddData("hello", 5);

   for (auto _ : state)
   {
      Pair pair(environment.serverContext, environment.clientContext, environment.allocator);
      pair.client.Write(message);
      benchmark::DoNotOptimize(pair.server.received);
   }

   message->Release();
   state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ConnectorHandshake)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
