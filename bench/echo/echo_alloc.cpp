// echo-alloc: the engine's plain echo (tools/tcp-echo's server class) and its
// clients in one process, over loopback, with every heap allocation counted.
// After a warm-up it counts the allocations of a steady stretch of echoes and
// tells apart those the buffer and socket pools make (a pool that keeps at
// most --max-free buffers deletes and makes buffers as the number in flight
// goes up and down) from everything else, which should be nothing.
//
//   echo-alloc -c 64 --messages 200000 --max-free 0 --strict
//
// exits 1 when anything but the pools allocated while counting. Each client
// connection has its own thread with one 1024-byte message in flight (a
// 4-byte length and a 1020-byte payload, as echo-load sends them).

#include <bench/echo/AllocationCounter.h>
#include <tools/tcp-echo/TcpEchoServer.h>

#include <Platform/IO/BlockingSocket.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Win32/SharedCriticalSection.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace Velmora;

namespace
{

constexpr std::uint32_t kMessageSize = 1024;

class CountingBufferAllocator : public Socket::CBufferAllocator
{
public:
   using CBufferAllocator::CBufferAllocator;

   std::atomic<std::uint64_t> created{0};
   std::atomic<std::uint64_t> destroyed{0};

protected:
   // Any thread, under the allocator's lock.
   void OnBufferCreated() override { created.fetch_add(1, std::memory_order_relaxed); }
   void OnBufferDestroyed() override { destroyed.fetch_add(1, std::memory_order_relaxed); }
};

class CountingSocketAllocator : public Socket::CAsyncSocketAllocator
{
public:
   using CAsyncSocketAllocator::CAsyncSocketAllocator;

   std::atomic<std::uint64_t> created{0};

protected:
   // Any thread, under the allocator's lock.
   void OnSocketCreated() override { created.fetch_add(1, std::memory_order_relaxed); }
};

struct Shared
{
   std::atomic<std::uint64_t> messages{0};
   std::atomic<std::uint64_t> failures{0};
   std::atomic<bool> stop{false};
};

bool SendAll(Platform::SocketHandle socket, const char* data, std::uint32_t length)
{
   while (length != 0)
   {
      const int sent = Platform::Send(socket, data, length);
      if (sent <= 0)
      {
         return false;
      }
      data += sent;
      length -= static_cast<std::uint32_t>(sent);
   }
   return true;
}

bool ReceiveAll(Platform::SocketHandle socket, char* data, std::uint32_t length)
{
   while (length != 0)
   {
      const int received = Platform::Receive(socket, data, length);
      if (received <= 0)
      {
         return false;
      }
      data += received;
      length -= static_cast<std::uint32_t>(received);
   }
   return true;
}

// One client connection on its own thread: send, read the echo back, check
// it, again, until told to stop; then close its sending side and read to the
// end. Allocates nothing once connected.
void RunClient(std::uint16_t port, std::uint32_t seed, Shared& shared)
{
   const Platform::SocketHandle socket = Platform::CreateStreamSocket();
   Platform::SocketAddressIPv4 address;
   address.port = Platform::HostToNetworkShort(port);
   address.address = Platform::ParseDottedAddress("127.0.0.1");
   if (socket == Platform::kInvalidSocket ||
       Platform::Connect(socket, &address, sizeof address) != 0)
   {
      shared.failures.fetch_add(1);
      return;
   }
   std::vector<char> message(kMessageSize);
   std::vector<char> echo(kMessageSize);
   const std::uint32_t payload = kMessageSize - 4;
   message[0] = 0;
   message[1] = 0;
   message[2] = static_cast<char>(payload >> 8);
   message[3] = static_cast<char>(payload & 0xFF);
   for (std::uint32_t round = 0; !shared.stop.load(std::memory_order_relaxed); ++round)
   {
      for (std::uint32_t i = 4; i < kMessageSize; ++i)
      {
         message[i] = static_cast<char>(seed + round + i);
      }
      if (!SendAll(socket, message.data(), kMessageSize) ||
          !ReceiveAll(socket, echo.data(), kMessageSize) || echo != message)
      {
         shared.failures.fetch_add(1);
         break;
      }
      shared.messages.fetch_add(1, std::memory_order_relaxed);
   }
   Platform::ShutdownSocket(socket, Platform::kShutdownSend);
   while (Platform::Receive(socket, echo.data(), kMessageSize) > 0)
   {
   }
   Platform::CloseSocket(socket);
}

void WaitForMessages(const Shared& shared, std::uint64_t target)
{
   while (shared.messages.load(std::memory_order_relaxed) < target &&
          shared.failures.load(std::memory_order_relaxed) == 0)
   {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
}

} // namespace

int main(int argc, char** argv)
{
   CLI::App app{"echo-alloc: counts heap allocations of the engine's steady-state plain echo"};
   std::uint32_t connections = 64;
   std::uint64_t warmup = 0;
   std::uint64_t messages = 200000;
   std::uint32_t threads = 0;
   std::uint32_t maxFree = 10;
   bool zeroByteReads = false;
   bool strict = false;
   app.add_option("-c,--connections", connections, "client connections")
       ->check(CLI::Range(1, 2000));
   app.add_option("--warmup", warmup, "messages before counting (0: 100 per connection)");
   app.add_option("--messages", messages, "messages counted");
   app.add_option("--threads", threads, "I/O threads (0: two per processor)");
   app.add_option("--max-free", maxFree,
                  "buffers the pool keeps for reuse (0: all), as built with");
   app.add_flag("--zero-byte-reads", zeroByteReads, "wait in a zero-byte receive before each read");
   app.add_flag("--strict", strict, "exit 1 if anything but the pools allocated while counting");
   CLI11_PARSE(app, argc, argv);
   if (warmup == 0)
   {
      warmup = 100ull * connections;
   }
   Win32::SetLogFileName("/dev/null");

   Shared shared;
   std::uint64_t counted = 0;
   std::uint64_t bytes = 0;
   std::uint64_t buffersCreated = 0;
   std::uint64_t buffersDestroyed = 0;
   std::uint64_t socketsCreated = 0;
   std::uint64_t echoed = 0;
   double seconds = 0;
   std::vector<std::string> stacks;
   {
      Socket::CIOPool ioPool(threads);
      ioPool.Start();
      Win32::CSharedCriticalSection lockPool(47, 37);
      CountingSocketAllocator socketAllocator(lockPool, 10, 0, true);
      CountingBufferAllocator bufferAllocator(kMessageSize, maxFree);
      {
         Tools::CTcpEchoServer server(0, 0, ioPool, socketAllocator, bufferAllocator, true,
                                      zeroByteReads);
         server.Start();
         server.StartAcceptingConnections();

         std::vector<std::thread> clients;
         clients.reserve(connections);
         for (std::uint32_t i = 0; i < connections; ++i)
         {
            clients.emplace_back(RunClient, server.GetListeningPort(), i * 7919u, std::ref(shared));
         }

         // Every connection established before the warm-up counts.
         while (server.Established() < connections && shared.failures.load() == 0)
         {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         WaitForMessages(shared, shared.messages.load() + warmup);
         const std::uint64_t createdBefore = bufferAllocator.created.load();
         const std::uint64_t destroyedBefore = bufferAllocator.destroyed.load();
         const std::uint64_t socketsBefore = socketAllocator.created.load();
         const std::uint64_t messagesBefore = shared.messages.load();
         const auto start = std::chrono::steady_clock::now();
         Bench::AllocationCounter::Arm();
         WaitForMessages(shared, messagesBefore + messages);
         Bench::AllocationCounter::Disarm();
         const auto end = std::chrono::steady_clock::now();
         echoed = shared.messages.load() - messagesBefore;
         counted = Bench::AllocationCounter::Allocations();
         bytes = Bench::AllocationCounter::Bytes();
         buffersCreated = bufferAllocator.created.load() - createdBefore;
         buffersDestroyed = bufferAllocator.destroyed.load() - destroyedBefore;
         socketsCreated = socketAllocator.created.load() - socketsBefore;
         seconds = std::chrono::duration<double>(end - start).count();
         stacks = Bench::AllocationCounter::Stacks();

         shared.stop.store(true);
         for (std::thread& client : clients)
         {
            client.join();
         }
         server.WaitForShutdownToComplete();
         server.WaitForAllReleased(15000);
         ioPool.Stop();
      }
      socketAllocator.ReleaseSockets();
      bufferAllocator.ReleaseBuffers();
   }

   // Each counted allocation by the pool whose growth made it: a buffer is
   // one block of the buffer pool; a socket's in-order write list keeps its
   // nodes in a pool of its own that grows the first time that socket parks a
   // write, and never shrinks.
   std::uint64_t bufferPool = 0;
   std::uint64_t writeListPool = 0;
   std::uint64_t socketPool = 0;
   std::vector<const std::string*> others;
   for (const std::string& stack : stacks)
   {
      if (stack.find("CBufferAllocator8Allocate") != std::string::npos)
      {
         ++bufferPool;
      }
      else if (stack.find("CAsyncSocketAllocator8Allocate") != std::string::npos)
      {
         ++socketPool;
      }
      else if (stack.find("CInOrderBufferList") != std::string::npos &&
               stack.find("pool_resource") != std::string::npos)
      {
         ++writeListPool;
      }
      else
      {
         others.push_back(&stack);
      }
   }
   // Past the stacks kept, the buffer pool's own count tells its blocks apart.
   const std::uint64_t unclassified = counted > stacks.size() ? counted - stacks.size() : 0;
   const std::uint64_t laterBuffers = buffersCreated > bufferPool ? buffersCreated - bufferPool : 0;
   bufferPool += std::min(unclassified, laterBuffers);
   const std::uint64_t beyondPools =
       others.size() + (unclassified - std::min(unclassified, laterBuffers));
   std::printf("echo-alloc: connections=%u messages=%llu seconds=%.2f msg/s=%.0f failures=%llu\n",
               connections, static_cast<unsigned long long>(echoed), seconds,
               seconds > 0 ? static_cast<double>(echoed) / seconds : 0.0,
               static_cast<unsigned long long>(shared.failures.load()));
   if (!Bench::AllocationCounter::Available())
   {
      std::printf("echo-alloc: allocations not counted in a sanitizer build\n");
      return shared.failures.load() == 0 ? 0 : 1;
   }
   std::printf(
       "echo-alloc: allocations=%llu bytes=%llu buffer-pool=%llu write-list-pool=%llu "
       "socket-pool=%llu beyond-pools=%llu (buffers created=%llu destroyed=%llu, "
       "sockets created=%llu)\n",
       static_cast<unsigned long long>(counted), static_cast<unsigned long long>(bytes),
       static_cast<unsigned long long>(bufferPool), static_cast<unsigned long long>(writeListPool),
       static_cast<unsigned long long>(socketPool), static_cast<unsigned long long>(beyondPools),
       static_cast<unsigned long long>(buffersCreated),
       static_cast<unsigned long long>(buffersDestroyed),
       static_cast<unsigned long long>(socketsCreated));
   for (std::size_t i = 0; i < others.size() && i < 3; ++i)
   {
      std::printf("echo-alloc: allocation beyond the pools:\n%s", others[i]->c_str());
   }
   const bool clean = beyondPools == 0 && shared.failures.load() == 0;
   return strict && !clean ? 1 : (shared.failures.load() == 0 ? 0 : 1);
}
