// The server-side SSL connector (CSocketConnector in accept state) fed
// arbitrary cipher text in arbitrary buffer splits and arrival orders: it must
// never crash or leak, every fatal condition must surface as
// OpenSSL::CException, and the references it takes must balance: every
// received buffer it was given is reported consumed (a contiguous run of
// sequence numbers that all arrived), each with its socket reference given
// back; after a fatal error every queued plain text is given back too.
//
// In the second mode a real TLS client first completes the handshake with
// the connector in memory; the input is then application data that the
// client encrypts, optionally with one byte of the records corrupted. The
// connector must deliver exactly the data sent (a prefix of it, and then
// fail, when a record was corrupted), and its own plain text must reach the
// client.
//
// The context is a real CSSLContext with a self-signed P-256 certificate
// embedded below (generated once for this target; it protects nothing).
//
// Input: byte 0 holds flags (bit 0: demand a client certificate; bit 1: the
// received buffers arrive in pairs swapped; bit 2: queue one plain-text
// message after the cipher text; bit 3: handshake with a real client first;
// bit 4, with bit 3: corrupt the record byte at offset byte 1 * 7; bit 5: the
// cipher text waits in chains of buffers instead of memory BIOs); byte 1
// (mod 8) is the number k of split bytes that follow; received buffer i holds
// 1 + 4 * split[i mod k] bytes (whole 1024-byte buffers when k is 0). The
// rest is the cipher text, or with bit 3 the client's application data.

#include <OpenSSL/Exception.h>
#include <OpenSSL/SocketConnector.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Socket/AsyncSocket.h>
#include <Socket/AsyncSocketManager.h>
#include <Socket/Buffer.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace Velmora;
using Socket::CAsyncSocket;
using Socket::CBuffer;

const char kCertificate[] = "-----BEGIN CERTIFICATE-----\n"
                            "MIIBrjCCAVOgAwIBAgIUNtlIYaE/qnO0zaIwqiTDLuseB0wwCgYIKoZIzj0EAwIw\n"
                            "KzEVMBMGA1UECgwMVmVsbW9yYSBGdXp6MRIwEAYDVQQDDAlsb2NhbGhvc3QwIBcN\n"
                            "MjYxMjIyMDYwNzQyWhgPMjEyNjExMjgwNjA3NDJaMCsxFTATBgNVBAoMDFZlbG1v\n"
                            "cmEgRnV6ejESMBAGA1UEAwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
                            "AQcDQgAEnR1l3LAcodRBEsQusogwa1HebqlgTWyWo05VXVuWDTjbdWfYGpJtTPn0\n"
                            "lXkTgaty891RWSO2YE+FyVwt+a06TaNTMFEwHQYDVR0OBBYEFLGkWIbmRl4BYSmH\n"
                            "TMb6+eO0RTdvMB8GA1UdIwQYMBaAFLGkWIbmRl4BYSmHTMb6+eO0RTdvMA8GA1Ud\n"
                            "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAPIhstLxKwRtwAse97zcHlDD\n"
                            "hHq8RxFUzdOXmYt5bkscAiEA7vTPSzSkLA7hdHAMnC6prIpRsdSS7fV4DHXEvy+/\n"
                            "jLw=\n"
                            "-----END CERTIFICATE-----\n";

const char kPrivateKey[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQghoVkUY0NE0jjjIHT\n"
                           "FRM3oxspRngPYiDb/Vil6/EoP/mhRANCAASdHWXcsByh1EESxC6yiDBrUd5uqWBN\n"
                           "bJajTlVdW5YNONt1Z9gakm1M+fSVeROBq3Lz3VFZI7ZgT4XJXC35rTpN\n"
                           "-----END PRIVATE KEY-----\n";

void Check(bool condition, const char* what)
{
   if (!condition)
   {
      std::fprintf(stderr, "SSL connector property broken: %s\n", what);
      std::abort();
   }
}

SSL_CTX* MakeContext()
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   BIO* certificate = BIO_new_mem_buf(kCertificate, -1);
   BIO* key = BIO_new_mem_buf(kPrivateKey, -1);
   X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
   EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
   Check(context != nullptr && x509 != nullptr && pkey != nullptr, "test certificate unusable");
   Check(SSL_CTX_use_certificate(context, x509) == 1 && SSL_CTX_use_PrivateKey(context, pkey) == 1,
         "test certificate refused");
   // The same certificate is the only trusted root for client certificates.
   X509_STORE_add_cert(SSL_CTX_get_cert_store(context), x509);
   X509_free(x509);
   EVP_PKEY_free(pkey);
   BIO_free(certificate);
   BIO_free(key);
   return context;
}

// The socket's manager is never reached: the harness keeps the socket open
// and holds a reference throughout.
class NullManager : public Socket::IAsyncSocketManager
{
public:
   void OnError(CAsyncSocket*, const std::wstring&) override {}
   void HandleOperation(CAsyncSocket*, CBuffer*, std::uint32_t, std::uint32_t) override {}
   void OnOutgoingConnectionEstablished(CAsyncSocket*, const Socket::InternetAddress&,
                                        std::uintptr_t) override
   {
   }
   void OnConnectionClientClose(CAsyncSocket*) override {}
   void OnConnectionReset(CAsyncSocket*, std::uint32_t) override {}
   bool OnConnectionClosing(CAsyncSocket*) override { return false; }
   void OnConnectionClosed(CAsyncSocket*) override {}
   void OnSocketReleased(CAsyncSocket*) override {}
   void OnConnectionError(Socket::ConnectionErrorSource, CAsyncSocket*, CBuffer*,
                          std::uint32_t) override
   {
   }
   void ReleaseSocket(CAsyncSocket*) override {}
   bool AllowShutdown(CAsyncSocket*, Socket::ShutdownHow) override { return true; }
   bool AllowClose(CAsyncSocket*) override { return true; }
   void Read(CAsyncSocket*, CBuffer*) override {}
   void Write(CAsyncSocket*, CBuffer*) override {}
   void Write(CAsyncSocket*, const char*, std::uint32_t) override {}
};

// Counts the references the connector takes and gives back.
class CountingSocket : public CAsyncSocket
{
public:
   explicit CountingSocket(Win32::ISharedCriticalSection& locks) : CAsyncSocket(true, 3, locks) {}

   void AddRef() override
   {
      ++held;
      CAsyncSocket::AddRef();
   }
   void Release() override
   {
      --held;
      CAsyncSocket::Release();
   }

   int held = 0;
};

class Callback final : public OpenSSL::IConnectorCallback
{
public:
   void DeliverPlainText(CAsyncSocket*, CBuffer* buffer) override
   {
      Check(buffer->GetUsed() > 0, "empty plain text delivered");
      delivered.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
   }
   void WriteCipherText(CAsyncSocket*, CBuffer* buffer) override
   {
      Check(buffer->GetUsed() > 0, "empty cipher text written");
      written.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
   }
   int VerifyPeer(int preverifyOk, X509_STORE_CTX*) override { return preverifyOk; }

   std::string delivered;
   std::string written;
};

struct Fixture
{
   Fixture()
       : library(false), context(MakeContext()), clientContext(SSL_CTX_new(TLS_client_method())),
         locks(47, 37), allocator(1024, 16), socket(locks)
   {
      Check(clientContext != nullptr, "no client context");
      SSL_CTX_set_verify(clientContext, SSL_VERIFY_NONE, nullptr);
      socket.Attach(manager, Platform::CreateStreamSocket());
   }

   OpenSSL::CUsesOpenSSL library;
   OpenSSL::CSSLContext context;
   SSL_CTX* clientContext;
   Win32::CSharedCriticalSection locks;
   Socket::CBufferAllocator allocator;
   NullManager manager;
   CountingSocket socket;
};

// Queues bytes into the connector as numbered received buffers.
class Feeder
{
public:
   Feeder(OpenSSL::CSocketConnector& connector, Socket::CBufferAllocator& allocator)
       : m_connector(connector), m_allocator(allocator)
   {
   }

   ~Feeder()
   {
      for (CBuffer* buffer : m_buffers)
      {
         buffer->Release();
      }
   }

   Feeder(const Feeder&) = delete;
   Feeder& operator=(const Feeder&) = delete;

   // Piece i holds 1 + 4 * splits[i mod k] bytes (1024 when k is 0); with
   // `swap` the pieces arrive in pairs swapped.
   void Queue(const std::string& bytes, const std::uint8_t* splits, std::size_t k, bool swap)
   {
      std::vector<CBuffer*> pieces;
      for (std::size_t at = 0, i = 0; at < bytes.size(); ++i)
      {
         const std::size_t piece = std::min<std::size_t>(
             k == 0 ? 1024 : 1 + 4 * std::size_t{splits[i % k]}, bytes.size() - at);
         CBuffer* buffer = m_allocator.Allocate();
         buffer->AddData(bytes.data() + at, static_cast<std::uint32_t>(piece));
         buffer->SetSequenceNumber(m_next++);
         pieces.push_back(buffer);
         m_buffers.push_back(buffer);
         at += piece;
      }
      if (swap)
      {
         for (std::size_t i = 0; i + 1 < pieces.size(); i += 2)
         {
            std::swap(pieces[i], pieces[i + 1]);
         }
      }
      for (CBuffer* buffer : pieces)
      {
         try
         {
            m_connector.QueueCipherText(buffer);
         }
         catch (const OpenSSL::CException&)
         {
            failed = true;
         }
      }
   }

   bool failed = false;

private:
   OpenSSL::CSocketConnector& m_connector;
   Socket::CBufferAllocator& m_allocator;
   std::vector<CBuffer*> m_buffers;
   std::uint32_t m_next = 0;
};

std::string Drain(BIO* bio)
{
   std::string bytes;
   char chunk[4096];
   int n = 0;
   while ((n = BIO_read(bio, chunk, sizeof chunk)) > 0)
   {
      bytes.append(chunk, static_cast<std::size_t>(n));
   }
   return bytes;
}

// An in-memory TLS client talking to the connector through `feeder`.
class Client
{
public:
   explicit Client(SSL_CTX* context)
       : m_ssl(SSL_new(context)), m_in(BIO_new(BIO_s_mem())), m_out(BIO_new(BIO_s_mem()))
   {
      Check(m_ssl != nullptr && m_in != nullptr && m_out != nullptr, "no client connection");
      SSL_set_bio(m_ssl, m_in, m_out);
      SSL_set_connect_state(m_ssl);
   }

   ~Client() { SSL_free(m_ssl); }

   Client(const Client&) = delete;
   Client& operator=(const Client&) = delete;

   // True once both sides have finished the handshake.
   bool Handshake(Feeder& feeder, Callback& server)
   {
      for (int round = 0; round < 16 && !feeder.failed; ++round)
      {
         SSL_do_handshake(m_ssl);
         const std::string flight = Drain(m_out);
         if (!flight.empty())
         {
            feeder.Queue(flight, nullptr, 0, false);
         }
         const bool answered = !server.written.empty();
         TakeFromServer(server);
         if (SSL_is_init_finished(m_ssl) && flight.empty() && !answered)
         {
            return !feeder.failed;
         }
      }
      return false;
   }

   void TakeFromServer(Callback& server)
   {
      if (!server.written.empty())
      {
         BIO_write(m_in, server.written.data(), static_cast<int>(server.written.size()));
         server.written.clear();
      }
   }

   std::string Encrypt(const std::string& plain)
   {
      if (!plain.empty())
      {
         Check(SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size())) ==
                   static_cast<int>(plain.size()),
               "client could not encrypt");
      }
      return Drain(m_out);
   }

   std::string Decrypt()
   {
      std::string plain;
      char chunk[4096];
      int n = 0;
      while ((n = SSL_read(m_ssl, chunk, sizeof chunk)) > 0)
      {
         plain.append(chunk, static_cast<std::size_t>(n));
      }
      return plain;
   }

private:
   SSL* m_ssl;
   BIO* m_in;
   BIO* m_out;
};

bool DropTrace(std::wstring_view)
{
   return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   Win32::SetTraceFilter(&DropTrace);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   static Fixture* fixture = new Fixture;
   if (size < 2)
   {
      return 0;
   }
   const std::uint8_t flags = data[0];
   const bool swap = (flags & 2) != 0;
   const bool handshake = (flags & 8) != 0;
   const bool corrupt = handshake && (flags & 16) != 0;
   const std::size_t k = std::min<std::size_t>(data[1] % 8, size - 2);
   const std::uint8_t* splits = data + 2;
   const std::string text(reinterpret_cast<const char*>(data + 2 + k), size - 2 - k);
   const std::string echo("\0\0\0\5hello", 9);

   CountingSocket& socket = fixture->socket;
   Callback callback;
   std::uint32_t plainQueued = 0;
   bool failed = false;
   {
      OpenSSL::CSocketConnector connector(fixture->context, (flags & 1) != 0, callback,
                                          fixture->allocator, &socket);
      const bool chains = (flags & 32) != 0;
      if (chains)
      {
         connector.SetCipherTextBIOs(OpenSSL::CipherTextBIOs::Buffers);
      }
      connector.SetAcceptState();
      connector.SetIdContext(0);
      Feeder feeder(connector, fixture->allocator);
      Client client(fixture->clientContext);

      bool established = false;
      if (handshake)
      {
         established = client.Handshake(feeder, callback);
         if (established)
         {
            Check(callback.delivered.empty(), "plain text delivered during the handshake");
            std::string records = client.Encrypt(text);
            if (corrupt && !records.empty())
            {
               records[(std::size_t{data[1]} * 7) % records.size()] ^= 0x80;
            }
            feeder.Queue(records, splits, k, swap);
         }
      }
      else
      {
         feeder.Queue(text, splits, k, swap);
      }

      if ((flags & 4) != 0)
      {
         CBuffer* plain = fixture->allocator.Allocate();
         plain->AddData(echo.data(), static_cast<std::uint32_t>(echo.size()));
         plain->SetSequenceNumber(0);
         // As CAsyncSocket::Write does before the write filter runs.
         Check(socket.BeginWrite(), "socket refuses writes");
         ++plainQueued;
         try
         {
            connector.QueuePlainText(plain);
         }
         catch (const OpenSSL::CException&)
         {
            feeder.failed = true;
         }
         plain->Release();
      }
      failed = feeder.failed;

      if (established)
      {
         // Nothing corrupted is ever delivered: what comes out is what the
         // client sent, all of it unless a record was damaged.
         Check(text.compare(0, callback.delivered.size(), callback.delivered) == 0,
               "delivered plain text is not what the client sent");
         if (!corrupt)
         {
            Check(!failed, "an intact stream failed");
            Check(callback.delivered == text, "plain text lost");
         }
         if ((flags & 4) != 0 && !failed)
         {
            client.TakeFromServer(callback);
            Check(client.Decrypt() == echo, "the connector's plain text did not reach the client");
         }
      }

      // Every received buffer arrived and the memory BIO takes every byte,
      // so all of them are consumed; only plain text may still wait for the
      // handshake, and none after a fatal error. A chain of buffers keeps
      // those whose bytes OpenSSL has not read yet (a record's beginning),
      // until it reads them or the connector goes; none after a fatal error.
      const std::wstring state = socket.DebugString();
      const int writes = std::stoi(state.substr(state.find(L" OS Writes: ") + 12));
      int chained = 0;
      if (chains && !failed)
      {
         Check(socket.held >= writes, "socket references given back twice");
         chained = socket.held - writes;
      }
      else
      {
         Check(socket.held == writes, "socket references held for consumed buffers");
      }
      Check(failed ? writes == 0 : writes <= static_cast<int>(plainQueued),
            "outstanding writes do not match the plain text still queued");
      // The connector's destruction releases queued buffers but not the
      // socket references their queueing took: give those back as the
      // socket's owner would at release.
      for (; chained > 0; --chained)
      {
         socket.Release();
      }
      for (; socket.held > 0;)
      {
         socket.WriteCompleted();
         socket.Release();
      }
   }
   Check(fixture->allocator.DebugString().empty(), "a buffer was not given back");
   return 0;
}
