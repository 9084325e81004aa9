#pragma once

// The running server's answers to its control inputs beyond shutdown: a
// reload (SIGHUP) reopens the log file, reads the pass-phrase file again and
// builds a new TLS context from "./server.pem" and "./root.pem" for new
// connections, keeping the old one when that fails; pauses, resumes, reloads,
// readiness and the shutdown are told to a service manager (CServiceNotifier).

#include <server/ControlLoop.h>
#include <server/ServiceNotifier.h>

#include <cstdint>
#include <string>

namespace Velmora::OpenSSL
{
class CSSLContextSource;
}

namespace Velmora::Kelvane
{

class CServerStatistics;

class CServiceControl final : public IControlHandler
{
public:
   // The main thread, once both listeners accept on `firstPort` and
   // `secondPort`: `contexts` (which must outlive this object) receives the
   // reloaded contexts; `passPhraseFile` (empty: none) is read again on each
   // reload; `statistics` (which must outlive this object) shows every pause
   // and resume.
   CServiceControl(OpenSSL::CSSLContextSource& contexts, std::string passPhraseFile,
                   std::uint16_t firstPort, std::uint16_t secondPort,
                   CServerStatistics& statistics);

   CServiceControl(const CServiceControl&) = delete;
   CServiceControl& operator=(const CServiceControl&) = delete;

   // The main thread, right before the control loop runs: readiness.
   void Ready();

   // The main thread, when the control loop has ended: the shutdown begins.
   void Stopping();

   // The loop's thread (main): reloads; never throws. A failure keeps the
   // current context and is traced with its reason, a success is traced.
   void OnReload() override;

   // The loop's thread (main): the status follows the pause or resume.
   void OnAcceptingChanged(bool accepting) override;

private:
   // The reason a new context could not be built, or empty after success.
   std::string ReloadContext();
   std::string StatusText() const;

   OpenSSL::CSSLContextSource& m_contexts;
   const std::string m_passPhraseFile;
   const std::string m_ports;
   CServerStatistics& m_statistics;
   CServiceNotifier m_notifier;
   bool m_accepting = true;
   std::string m_reloadFailure;
};

} // namespace Velmora::Kelvane
