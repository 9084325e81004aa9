#pragma once

// Helpers for the SSL layer's tests: contexts over the demonstration
// certificates, and a connector that records what comes out of it.

#include <OpenSSL/Connector.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>
#include <Win32/Exception.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Test
{

inline std::string CertPath(const char* name)
{
   return std::string(VELMORA_TEST_CERTS) + "/" + name;
}

inline int DemoPassPhrase(char* buffer, int size, int /*rwflag*/, void* /*userdata*/)
{
   static const char phrase[] = "mossgate";
   if (size < static_cast<int>(sizeof phrase))
   {
      return 0;
   }
   std::memcpy(buffer, phrase, sizeof phrase);
   return static_cast<int>(sizeof phrase - 1);
}

// A server context like the program's: the demonstration server certificate,
// clients verified against the demonstration root. maxVersion 0 = no limit.
inline SSL_CTX* MakeServerContext(int maxVersion = 0)
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   SSL_CTX_set_default_passwd_cb(context, DemoPassPhrase);
   if (SSL_CTX_use_certificate_chain_file(context, CertPath("server.pem").c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(context, CertPath("server.pem").c_str(), SSL_FILETYPE_PEM) !=
           1 ||
       SSL_CTX_load_verify_locations(context, CertPath("root.pem").c_str(), nullptr) != 1)
   {
      SSL_CTX_free(context);
      throw std::runtime_error("cannot load the demonstration certificates");
   }
   if (maxVersion != 0)
   {
      SSL_CTX_set_max_proto_version(context, maxVersion);
   }
   return context;
}

// A client context that verifies the server against the demonstration root
// and, when asked, presents the demonstration client certificate.
inline SSL_CTX* MakeClientContext(bool withCertificate, int maxVersion = 0)
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   SSL_CTX_set_default_passwd_cb(context, DemoPassPhrase);
   bool ok = SSL_CTX_load_verify_locations(context, CertPath("root.pem").c_str(), nullptr) == 1;
   if (withCertificate)
   {
      ok = ok && SSL_CTX_use_certificate_chain_file(context, CertPath("client.pem").c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(context, CertPath("client.pem").c_str(), SSL_FILETYPE_PEM) ==
               1;
   }
   if (!ok)
   {
      SSL_CTX_free(context);
      throw std::runtime_error("cannot load the demonstration certificates");
   }
   if (maxVersion != 0)
   {
      SSL_CTX_set_max_proto_version(context, maxVersion);
   }
   return context;
}

// A buffer numbered `sequence` holding `bytes`; the caller owns it.
inline Socket::CBuffer* MakeBuffer(Socket::CBufferAllocator& allocator, const std::string& bytes,
                                   std::uint32_t sequence)
{
   Socket::CBuffer* buffer = allocator.Allocate();
   buffer->AddData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
   buffer->SetSequenceNumber(sequence);
   return buffer;
}

// Records everything the connector hands out. The hooks run with the
// connector's lock held; `mutex` guards the records for threaded tests.
class CRecordingConnector : public OpenSSL::CAsyncConnector, public OpenSSL::IPlainTextSink
{
public:
   CRecordingConnector(const OpenSSL::CSSLContext& context, Socket::CBufferAllocator& allocator)
       : CAsyncConnector(context, *this, allocator), m_allocator(allocator)
   {
   }

   // Queues `bytes` as the next received buffer (or with `sequence`).
   void Receive(const std::string& bytes)
   {
      std::uint32_t sequence;
      {
         std::lock_guard lock(mutex);
         sequence = m_nextRead++;
      }
      ReceiveNumbered(bytes, sequence);
   }

   void ReceiveNumbered(const std::string& bytes, std::uint32_t sequence)
   {
      Socket::CBuffer* buffer = MakeBuffer(m_allocator, bytes, sequence);
      try
      {
         QueueCipherText(buffer);
      }
      catch (...)
      {
         buffer->Release();
         throw;
      }
      buffer->Release();
   }

   // Queues `bytes` as the next plain-text write (or with `sequence`).
   void Send(const std::string& bytes)
   {
      std::uint32_t sequence;
      {
         std::lock_guard lock(mutex);
         sequence = m_nextWrite++;
      }
      SendNumbered(bytes, sequence);
   }

   void SendNumbered(const std::string& bytes, std::uint32_t sequence)
   {
      Socket::CBuffer* buffer = MakeBuffer(m_allocator, bytes, sequence);
      try
      {
         QueuePlainText(buffer);
      }
      catch (...)
      {
         buffer->Release();
         throw;
      }
      buffer->Release();
   }

   // Takes the cipher text produced so far.
   std::string TakeCipher()
   {
      std::lock_guard lock(mutex);
      std::string taken;
      taken.swap(cipher);
      return taken;
   }

   std::mutex mutex;
   std::string plain;                      // decrypted bytes, in order
   std::vector<std::uint32_t> plainPieces; // the size of each decrypted buffer
   std::string cipher;                     // cipher text not yet taken
   std::vector<std::uint32_t> cipherPieces;
   std::uint32_t plainQueued = 0;
   std::uint32_t cipherQueued = 0;
   std::uint32_t plainConsumed = 0;
   std::uint32_t cipherConsumed = 0;
   std::vector<std::uint32_t> cipherConsumedReports; // each CipherTextConsumed count
   std::function<int(int, X509_STORE_CTX*)> verify;  // when set, decides VerifyPeer
   int verifyCalls = 0;
   // When set, the next cipher-text send or plain-text delivery throws.
   bool failNextSend = false;
   bool failNextDelivery = false;

   void OnPlainTextQueued(Socket::CBuffer* /*buffer*/) override
   {
      std::lock_guard lock(mutex);
      ++plainQueued;
   }

   void OnCipherTextQueued(Socket::CBuffer* /*buffer*/) override
   {
      std::lock_guard lock(mutex);
      ++cipherQueued;
   }

   void SendCipherText(Socket::CBuffer* buffer) override
   {
      std::lock_guard lock(mutex);
      FailIfAsked(failNextSend, L"SendCipherText");
      cipher.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
      cipherPieces.push_back(buffer->GetUsed());
   }

   void PlainTextConsumed(std::uint32_t count) override
   {
      std::lock_guard lock(mutex);
      plainConsumed += count;
   }

   void CipherTextConsumed(std::uint32_t count) override
   {
      std::lock_guard lock(mutex);
      cipherConsumed += count;
      cipherConsumedReports.push_back(count);
   }

   int VerifyPeer(int preverifyOk, X509_STORE_CTX* store) override
   {
      ++verifyCalls;
      if (verify)
      {
         return verify(preverifyOk, store);
      }
      return CAsyncConnector::VerifyPeer(preverifyOk, store);
   }

   void PlainTextReceived(Socket::CBuffer* buffer) override
   {
      std::lock_guard lock(mutex);
      FailIfAsked(failNextDelivery, L"PlainTextReceived");
      plain.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
      plainPieces.push_back(buffer->GetUsed());
   }

private:
   static void FailIfAsked(bool& fail, const wchar_t* where)
   {
      if (std::exchange(fail, false))
      {
         throw Win32::CException(std::wstring(L"CRecordingConnector::") + where, L"refused");
      }
   }

   Socket::CBufferAllocator& m_allocator;
   std::uint32_t m_nextRead = 0;
   std::uint32_t m_nextWrite = 0;
};

} // namespace Velmora::Test
