#pragma once

// Engines that share a listener and nothing else: each has its own I/O pool,
// lock pool, allocators and server; the first engine's server listens and
// deals the connections it accepts out to all of them in turn
// (CSocketServer::ShareAcceptedConnections). With one I/O thread per engine
// and one engine per processor, a connection is served by one thread from
// its accept to its close: its socket, its buffers and its locks stay in one
// processor's cache, and no thread wakes another for it. With a single
// engine this is the ordinary layout, all connections on one completion
// queue with all its threads.

#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>
#include <Socket/SocketServer.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>
#include <Win32/Utils.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Tools
{

struct EngineSettings
{
   // Engines; 0 and 1 both give one.
   std::uint32_t engines = 1;
   // I/O threads of each engine (0: two per processor).
   std::uint32_t threads = 0;
   std::uint32_t maxFreeSockets = 10;
   std::uint32_t bufferSize = 1024;
   std::uint32_t maxFreeBuffers = 10;
};

// The layout a command line asks for: `engines` 0 is one per processor; `threads` 0 is one
// per engine when there are several, and two per processor for a single engine.
inline EngineSettings EngineLayout(std::uint32_t engines, std::uint32_t threads)
{
   EngineSettings settings;
   settings.engines = engines != 0 ? engines : Win32::GetNumberOfProcessors();
   settings.threads = settings.engines > 1 && threads == 0 ? 1 : threads;
   return settings;
}

// Server is a Socket::CSocketServer with WaitForAllReleased(milliseconds).
template <class Server> class TEngines
{
public:
   // One engine: the objects a server is built on, and the server.
   struct Engine
   {
      Engine(const EngineSettings& settings)
          : ioPool(settings.threads), socketAllocator(lockPool, settings.maxFreeSockets, 0, true),
            bufferAllocator(settings.bufferSize, settings.maxFreeBuffers)
      {
      }

      Socket::CIOPool ioPool;
      Win32::CSharedCriticalSection lockPool{47, 37};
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
      const std::uint32_t count = settings.engines > 1 ? settings.engines : 1;
      for (std::uint32_t i = 0; i < count; ++i)
      {
         m_engines.push_back(std::make_unique<Engine>(settings));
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

private:
   std::vector<std::unique_ptr<Engine>> m_engines;
};

} // namespace Velmora::Tools
