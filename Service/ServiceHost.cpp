/*
 * Runs a service from start to stop. The constructor blocks the signals, loads the TLS context and
 * starts the engines' I/O threads; Start builds a server on each engine and opens the port; Run
 * then sleeps on m_stop until a signal or RequestShutdown sets it. Reload swaps the context in
 * m_contexts, which the servers share. Shutdown does its work once and remembers the answer, so
 * the destructor can call it after Run.
 */
#include <Service/ServiceHost.h>

#include <Platform/Signals/TerminationSignals.h>
#include <Service/TlsContext.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <memory>

namespace Velmora::Service
{

CServiceHost::BlockedSignals::BlockedSignals(const ServiceSettings& settings)
{
   // Runs while m_signals is initialised, ahead of the members that start OpenSSL and the engines,
   // because a thread takes its signal mask from the thread that creates it.
   Platform::BlockTerminationSignals();
   if (!settings.logFile.empty())
   {
      Win32::SetLogFileName(settings.logFile);
   }
}

// Members are built in declaration order, not in the order written here: OpenSSL is started before
// m_firstContext is created, and m_contexts exists before m_engines. Destruction runs the other
// way, so the engines go before the contexts they use.
CServiceHost::CServiceHost(IServiceHooks& service, const ServiceSettings& settings)
    : m_service(service), m_settings(settings), m_firstContext(CreateTlsContext(settings.tls)),
      m_engines(settings.engines)
{
}

CServiceHost::~CServiceHost()
{
   try
   {
      Shutdown();
   }
   catch (...)
   {
      // A destructor has nowhere to report a failed stop.
   }
}

std::uint16_t CServiceHost::Start()
{
   return m_engines.Start(m_settings.port,
                          [this](TEngines<CServiceServer>::Engine& engine, std::uint16_t port)
                          {
                             auto server = std::make_unique<CServiceServer>(
                                 m_service, m_firstContext, m_settings, port, engine.ioPool,
                                 engine.socketAllocator, engine.bufferAllocator);
                             // The setters run before TEngines::Start starts this server and opens
                             // the port, so no connection meets half the settings. One m_contexts
                             // serves all the servers, so a single Replace reaches every engine.
                             server->SetContextSource(&m_contexts);
                             server->SetRecordBuffers(
                                 m_settings.tls.keepRecordBuffers
                                     ? OpenSSL::RecordBuffers::Kept
                                     : OpenSSL::RecordBuffers::ReleasedWhenIdle);
                             server->SetReadAhead(m_settings.tls.readAhead);
                             server->SetCipherTextBIOs(m_settings.tls.cipherTextInBuffers
                                                           ? OpenSSL::CipherTextBIOs::Buffers
                                                           : OpenSSL::CipherTextBIOs::Memory);
                             return server;
                          });
}

int CServiceHost::Run()
{
   {
      Platform::TerminationSignalWatcher signals(
          [this](int signal)
          {
             if (Platform::IsReloadSignal(signal))
             {
                Win32::Output(L"Received SIGHUP - reloading the TLS files");
                Reload();
                return;
             }
             Win32::Output(std::string("Received ") + Platform::TerminationSignalName(signal) +
                           " - shutting down");
             RequestShutdown();
          });
      m_stop.Wait();
   }
   return Shutdown() ? 0 : 1;
}

void CServiceHost::RequestShutdown()
{
   // The event is manual-reset, so a request made before Run reaches its wait is not lost. The
   // shutdown itself is left to Run's thread.
   m_stop.Set();
}

std::string CServiceHost::Reload()
{
   std::string failure;
   try
   {
      // The new context is built completely before Replace is called; if building throws,
      // m_contexts is untouched.
      m_contexts.Replace(CreateTlsContext(m_settings.tls));
      Win32::Output(L"Reloaded the TLS files; new connections use them");
      return failure;
   }
   catch (const Win32::CException& e)
   {
      failure = Win32::ToNarrowString(e.Message());
   }
   catch (...)
   {
      failure = "the TLS context could not be built";
   }
   Win32::Output("Reload failed - new connections keep the previous context: " + failure);
   return failure;
}

bool CServiceHost::Shutdown()
{
   if (m_shutDown)
   {
      return m_allReleased;
   }
   m_shutDown = true;
   m_engines.Shutdown(m_settings.shutdownMilliseconds);
   // Counted before Release, which destroys the servers and their counters. A socket given back
   // without an announced connection counts as released too, hence >=: 10 established and 11
   // released is still true.
   m_allReleased = Released() >= Established();
   // The servers go only once no packet can call into them any more.
   m_engines.Release();
   return m_allReleased;
}

template <class Count> std::uint32_t CServiceHost::Sum(Count count) const
{
   std::uint32_t sum = 0;
   for (std::size_t i = 0; i < m_engines.Count(); ++i)
   {
      // An engine has no server until Start has built it, so the sum is 0 before then.
      if (const auto& server = m_engines[i].server)
      {
         sum += count(*server);
      }
   }
   return sum;
}

std::uint32_t CServiceHost::Established() const
{
   return Sum([](const CServiceServer& server) { return server.Established(); });
}

std::uint32_t CServiceHost::Released() const
{
   return Sum([](const CServiceServer& server) { return server.Released(); });
}

std::uint32_t CServiceHost::Errors() const
{
   return Sum([](const CServiceServer& server) { return server.Errors(); });
}

} // namespace Velmora::Service
