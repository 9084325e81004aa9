#pragma once

// Engines that share a listener and nothing else: each has its own I/O pool,
// lock pool, allocators and server; the first engine's server listens and
// deals the connections it accepts out to all of them in turn
// (CSocketServer::ShareAcceptedConnections). With one I/O thread per engine
// and one engine per processor, a connection is served by one thread from
// its accept to its close: its socket, its buffers and its locks stay in one
// processor's cache, and no thread wakes another for it. Such an engine's pool
// is single-threaded by its setting (CIOPool::SetSingleWorker): a read or write
// request its thread makes goes to that thread's own list, not through the
// port. With a single
// engine this is the ordinary layout, all connections on one completion
// queue with all its threads.

#include <Platform/IO/CompletionQueue.h>
#include <Service/Settings.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Socket/SocketServer.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>
#include <Win32/Utils.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Service
{

// The layout EngineSettings ask for, with every 0 resolved: the engines
// (one per processor), the threads of each, and the pools shared out.
struct EngineLayout
{
   std::uint32_t engines;
   std::uint32_t threads;
   std::uint32_t freeSockets;
   std::uint32_t freeBuffers;
   std::uint32_t readinessBatch;
};

inline EngineLayout ResolveEngineLayout(const EngineSettings& settings)
{
   EngineLayout layout{};
   layout.engines = settings.engines != 0 ? settings.engines : Win32::GetNumberOfProcessors();
   layout.threads = layout.engines > 1 && settings.threads == 0 ? 1 : settings.threads;
   // A pool's 0 keeps everything; a share of a bounded pool keeps at least one.
   auto share = [&](std::uint32_t total)
   { return total == 0 ? 0 : std::max<std::uint32_t>(total / layout.engines, 1); };
   layout.freeSockets = share(settings.freeSockets);
   layout.freeBuffers = share(settings.freeBuffers);
   layout.readinessBatch = settings.readinessBatch;
   if (layout.readinessBatch == 0)
   {
      layout.readinessBatch = layout.threads == 1
                                  ? EngineSettings::kSingleThreadReadinessBatch
                                  : Platform::CompletionQueue::kDefaultReadinessBatch;
   }
   return layout;
}

// Server is a Socket::CSocketServer with WaitForAllReleased(milliseconds).
template <class Server> class TEngines
{
public:
   // One engine: the objects a server is built on, and the server.
   struct Engine
   {
      Engine(const EngineSettings& settings, const EngineLayout& layout)
          : ioPool(layout.threads), lockPool(settings.lockPoolSize, settings.lockPoolMultiplier),
            // Sequenced sockets: the SSL layer needs its reads and writes in order.
            socketAllocator(lockPool, layout.freeSockets, 0, true),
            bufferAllocator(settings.bufferSize, layout.freeBuffers)
      {
         ioPool.SetReadinessBatch(layout.readinessBatch);
         if (layout.threads == 1)
         {
            // Its one thread runs the requests it dispatches to itself without the port.
            ioPool.SetSingleWorker();
         }
      }

      Socket::CIOPool ioPool;
      Win32::CSharedCriticalSection lockPool;
      Socket::CAsyncSocketAllocator socketAllocator;
      Socket::CBufferAllocator bufferAllocator;
      // Built by Start, destroyed by Release once the pool has stopped: the
      // sockets call into it until then.
      std::unique_ptr<Server> server;
   };

   // Makes a server on an engine's objects for the given port.
   using MakeServer = std::function<std::unique_ptr<Server>(Engine&, std::uint16_t port)>;

   // The controlling thread: builds the engines and starts their I/O pools.
   explicit TEngines(const EngineSettings& settings)
   {
      const EngineLayout layout = ResolveEngineLayout(settings);
      for (std::uint32_t i = 0; i < layout.engines; ++i)
      {
         m_engines.push_back(std::make_unique<Engine>(settings, layout));
         m_engines.back()->ioPool.Start();
      }
   }

   TEngines(const TEngines&) = delete;
   TEngines& operator=(const TEngines&) = delete;

   ~TEngines()
   {
      try
      {
         Shutdown(0);
         Release();
      }
      catch (...)
      {
         // A destructor has nowhere to report a failed stop.
      }
   }

   // The controlling thread: builds and starts every server; the first one
   // listens on `port` (0: any free one) for all. Returns the port it got.
   std::uint16_t Start(std::uint16_t port, const MakeServer& makeServer)
   {
      std::vector<Socket::CSocketServer*> others;
      for (auto& engine : m_engines)
      {
         engine->server = makeServer(*engine, port);
         engine->server->Start();
         if (engine != m_engines.front())
         {
            others.push_back(engine->server.get());
         }
      }
      Server& listener = *m_engines.front()->server;
      listener.ShareAcceptedConnections(others);
      listener.StartAcceptingConnections();
      return listener.GetListeningPort();
   }

   // The controlling thread: the listener stops accepting, then every server
   // closes its connections; each engine's pool stops once they have all
   // handed their last packets back, or after `milliseconds`.
   void Shutdown(std::uint32_t milliseconds)
   {
      for (auto& engine : m_engines)
      {
         if (engine->server)
         {
            engine->server->WaitForShutdownToComplete();
         }
      }
      for (auto& engine : m_engines)
      {
         if (engine->server)
         {
            engine->server->WaitForAllReleased(milliseconds);
         }
         engine->ioPool.Stop();
      }
   }

   // The controlling thread, after Shutdown: destroys the servers, traces
   // whatever buffer or socket was never given back, and frees the pools.
   void Release()
   {
      for (auto& engine : m_engines)
      {
         engine->server.reset();
         Win32::Output(L"Buffers:\r\n" + engine->bufferAllocator.DebugString());
         Win32::Output(L"Sockets:\r\n" + engine->socketAllocator.DebugString());
         engine->socketAllocator.ReleaseSockets();
         engine->bufferAllocator.ReleaseBuffers();
      }
      m_engines.clear();
   }

   std::size_t Count() const { return m_engines.size(); }
   Engine& operator[](std::size_t i) { return *m_engines[i]; }
   const Engine& operator[](std::size_t i) const { return *m_engines[i]; }

private:
   std::vector<std::unique_ptr<Engine>> m_engines;
};

} // namespace Velmora::Service
