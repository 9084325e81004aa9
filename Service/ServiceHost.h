#pragma once

// Everything a service runs on, built from ServiceSettings: OpenSSL, the TLS
// context from files (rebuilt on SIGHUP for new connections), engines side by
// side on one listening port, and an orderly shutdown on SIGTERM or SIGINT
// that returns once every connection has been given back.
//
//   MyService service;
//   Service::CServiceHost host(service, settings);
//   std::printf("port %u\n", host.Start());
//   return host.Run();

#include <OpenSSL/SSLContextSource.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Service/Engines.h>
#include <Service/Service.h>
#include <Service/ServiceServer.h>
#include <Service/Settings.h>
#include <Win32/Event.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Velmora::Service
{

class CServiceHost
{
public:
   // The main thread, before it starts any thread of its own (SIGINT,
   // SIGTERM and SIGHUP are blocked here so that every thread inherits the
   // mask and only Run's watcher takes them): starts OpenSSL, reads the TLS
   // context (CreateTlsContext's exceptions reach the caller) and starts the
   // engines' I/O threads. `service` must outlive the host.
   CServiceHost(IServiceHooks& service, const ServiceSettings& settings);

   // The constructing thread: shuts down if Run or Shutdown did not.
   ~CServiceHost();

   CServiceHost(const CServiceHost&) = delete;
   CServiceHost& operator=(const CServiceHost&) = delete;

   // The constructing thread: listens and accepts; returns the port (the
   // one the system chose for port 0).
   std::uint16_t Start();

   // The constructing thread, after Start: serves until SIGTERM or SIGINT
   // (or RequestShutdown), reloading on SIGHUP, then shuts down. Returns 0
   // when every connection was given back within the shutdown time, else 1.
   int Run();

   // Any thread: Run's wait ends and it shuts down.
   void RequestShutdown();

   // Any thread: reads the pass phrase and the TLS files again; connections
   // accepted from now on use the new context, open ones keep theirs. On a
   // failure the previous context stays and the reason is returned (and
   // traced); an empty text means it reloaded.
   std::string Reload();

   // The constructing thread: stops accepting, closes every connection and
   // waits (up to ServiceSettings::shutdownMilliseconds) until each one has
   // been given back, then stops the threads, traces any buffer or socket
   // never given back and frees the pools. True if everything came back.
   // Further calls do nothing and return the first one's answer.
   bool Shutdown();

   // Any thread: summed over the engines.
   std::uint32_t Established() const;
   std::uint32_t Released() const;
   std::uint32_t Errors() const;

private:
   // Before any thread starts: the signal mask every thread inherits, and
   // the log file the first trace line opens.
   struct BlockedSignals
   {
      explicit BlockedSignals(const ServiceSettings& settings);
   };

   template <class Count> std::uint32_t Sum(Count count) const;

   IServiceHooks& m_service;
   const ServiceSettings m_settings;
   BlockedSignals m_signals{m_settings};
   OpenSSL::CUsesOpenSSL m_usesOpenSSL{true};
   OpenSSL::CSSLContext m_firstContext;
   OpenSSL::CSSLContextSource m_contexts{m_firstContext};
   TEngines<CServiceServer> m_engines;
   Win32::CManualResetEvent m_stop{false};
   bool m_shutDown = false;
   bool m_allReleased = true;
};

} // namespace Velmora::Service
