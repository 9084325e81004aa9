// echo-service: a TLS echo on the framework's SSL socket server alone, written
// the way a project using the installed framework's classes directly writes
// one (a service on the service layer is shorter: examples/, docs/guide.md).
//
//   echo-service [PORT]   (default 0: a free port)
//
// Reads ./server.pem (the certificate, then its key encrypted with the pass
// phrase in $KELVANE_PASS_PHRASE, default "mossgate"), listens on 127.0.0.1,
// prints "port N" once it accepts, writes every decrypted byte straight back,
// and shuts down in order on SIGINT or SIGTERM.

#include <OpenSSL/SSLSocketServer.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/IO/BlockingSocket.h>
#include <Platform/Signals/TerminationSignals.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionCount.h>
#include <Socket/IOPool.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Velmora;

namespace
{

class CEchoService : public OpenSSL::CSocketServer
{
public:
   using OpenSSL::CSocketServer::CSocketServer;

   ~CEchoService() override { WaitForShutdownToComplete(); }

   // The connection's connector pump: the plain text goes straight back. The
   // write takes a reference of its own, and a refused write gives it back.
   void DeliverPlainText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override
   {
      buffer->AddRef();
      if (socket->TryWrite(buffer))
      {
         buffer->Release();
      }
   }

   // Every accepted connection, and every socket given back: what an
   // orderly shutdown waits on.
   Socket::CConnectionCount connections;

protected:
   void OnConnectionEstablished(Socket::CAsyncSocket* socket, Socket::CBuffer* address) override
   {
      connections.Established();
      OpenSSL::CSocketServer::OnConnectionEstablished(socket, address);
   }

   void OnSecureSocketReleased(Socket::CAsyncSocket*) override { connections.Released(); }

   // The peer has finished sending: ours ends once its echo has left.
   void OnConnectionClientClose(Socket::CAsyncSocket* socket) override
   {
      socket->Shutdown(Socket::ShutdownSend);
   }
};

int PassPhrase(char* buffer, int size, int, void*)
{
   const char* phrase = std::getenv("KELVANE_PASS_PHRASE");
   const std::string text = phrase != nullptr ? phrase : "mossgate";
   if (static_cast<int>(text.size()) >= size)
   {
      return 0;
   }
   std::memcpy(buffer, text.c_str(), text.size() + 1);
   return static_cast<int>(text.size());
}

SSL_CTX* LoadContext(const char* file)
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   SSL_CTX_set_default_passwd_cb(context, PassPhrase);
   if (SSL_CTX_use_certificate_chain_file(context, file) != 1 ||
       SSL_CTX_use_PrivateKey_file(context, file, SSL_FILETYPE_PEM) != 1)
   {
      SSL_CTX_free(context);
      throw std::string("cannot load ") + file;
   }
   return context;
}

} // namespace

int main(int argc, char** argv)
{
   // Before any thread exists, so that only the watcher sees the signals.
   Platform::BlockTerminationSignals();
   Win32::SetLogFileName("echo-service.log");
   try
   {
      const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
      Socket::CIOPool ioPool(0);
      ioPool.Start();
      OpenSSL::CUsesOpenSSL usesOpenSSL(true);
      OpenSSL::CSSLContext context(LoadContext("server.pem"));
      Win32::CSharedCriticalSection lockPool(47, 37);
      Socket::CAsyncSocketAllocator socketAllocator(lockPool, 10, 0, true);
      Socket::CBufferAllocator bufferAllocator(16384, 10);
      {
         CEchoService service(context, false, inet_addr("127.0.0.1"), port, ioPool, socketAllocator,
                              bufferAllocator, 50);
         service.Start();
         service.StartAcceptingConnections();
         std::printf("port %u\n", static_cast<unsigned>(service.GetListeningPort()));
         std::fflush(stdout);

         Win32::CManualResetEvent stop(false);
         {
            Platform::TerminationSignalWatcher signals([&stop](int) { stop.Set(); });
            stop.Wait();
         }
         // The shutdown resets every connection; the I/O threads hand each
         // socket back before they stop (waiting for at most five seconds).
         service.WaitForShutdownToComplete();
         service.connections.WaitForAllReleased(5000);
         ioPool.Stop();
      }
      socketAllocator.ReleaseSockets();
      bufferAllocator.ReleaseBuffers();
      return 0;
   }
   catch (const Win32::CException& e)
   {
      Win32::Output(L"Exception: " + e.Where() + L" - " + e.Message());
   }
   catch (const std::string& text)
   {
      Win32::Output("Exception: " + text);
   }
   return 1;
}
