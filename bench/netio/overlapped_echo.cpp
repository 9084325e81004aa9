// overlapped-echo: a plain TCP echo server on the overlapped socket layer, shaped like the
// server's engine (an accept thread that blocks in Accept, I/O threads draining one completion
// queue, one outstanding receive or send per connection), without TLS or the engine's
// bookkeeping. It measures what the socket layer costs against the epoll-echo yardstick:
//
//   overlapped-echo --port 5201 --threads 4 &
//   epoll-echo --port 5202 --threads 4 &
//   echo-load --port 5201 -c 64 -s 64 -k 4 -d 5
//   echo-load --port 5202 -c 64 -s 64 -k 4 -d 5

#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/CompletionQueue.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Platform/System/Error.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <thread>
#include <vector>

namespace
{

using namespace Velmora::Platform;

constexpr std::uint32_t kBufferSize = 16 * 1024;

struct Connection
{
   SocketHandle socket = kInvalidSocket;
   Overlapped receive;
   Overlapped send;
   char data[kBufferSize];
};

void Drop(Connection* connection)
{
   CloseSocket(connection->socket);
   delete connection;
}

void PostReceive(Connection* connection)
{
   const std::uint32_t result =
       ReceiveAsync(connection->socket, WsaBuf{kBufferSize, connection->data}, connection->receive);
   if (result != 0 && result != kWSA_IO_PENDING)
   {
      Drop(connection);
   }
}

// I/O threads: one operation is outstanding per connection, so the thread that handles its
// packet owns the connection until it posts the next one.
void Serve(CompletionQueue& queue)
{
   for (;;)
   {
      CompletionPacket packet;
      if (!queue.Get(packet, -1) || packet.key == 0)
      {
         return;
      }
      auto* connection = reinterpret_cast<Connection*>(packet.key);
      if (packet.error != 0)
      {
         Drop(connection);
      }
      else if (packet.overlapped == &connection->receive)
      {
         if (packet.bytes == 0)
         {
            Drop(connection);
            continue;
         }
         const std::uint32_t result = SendAsync(
             connection->socket, WsaBuf{packet.bytes, connection->data}, connection->send);
         if (result != 0 && result != kWSA_IO_PENDING)
         {
            Drop(connection);
         }
      }
      else
      {
         PostReceive(connection);
      }
   }
}

} // namespace

int main(int argc, char** argv)
{
   std::uint16_t port = 5201;
   unsigned threads = 4;
   CLI::App app{"overlapped-echo: echo server on the overlapped socket layer (benchmark)"};
   app.add_option("--port", port, "port on 127.0.0.1");
   app.add_option("--threads", threads, "I/O threads");
   CLI11_PARSE(app, argc, argv);

   const SocketHandle listening = CreateStreamSocket();
   SocketAddressIPv4 address;
   address.address = ParseDottedAddress("127.0.0.1");
   address.port = HostToNetworkShort(port);
   if (Bind(listening, &address, sizeof(address)) != 0 || Listen(listening, 1024) != 0)
   {
      std::fprintf(stderr, "overlapped-echo: bind/listen failed: %u\n", GetLastError());
      return 1;
   }
   CompletionQueue queue;
   std::vector<std::thread> pool;
   for (unsigned t = 0; t < std::max(1U, threads); ++t)
   {
      pool.emplace_back(Serve, std::ref(queue));
   }
   std::printf("overlapped-echo: listening on 127.0.0.1:%u with %u threads\n", port, threads);
   std::fflush(stdout);
   for (;;)
   {
      const SocketHandle socket = Accept(listening, nullptr, nullptr);
      if (socket == kInvalidSocket)
      {
         continue;
      }
      auto* connection = new Connection;
      connection->socket = socket;
      if (AssociateSocket(queue, socket, reinterpret_cast<std::uintptr_t>(connection)) != 0)
      {
         Drop(connection);
         continue;
      }
      PostReceive(connection);
   }
}
