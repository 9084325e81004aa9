/*
 * Turns control events into work and status messages: a reload reopens the log and replaces the
 * TLS context, a pause or resume updates the statistics. m_accepting and m_reloadFailure keep the
 * latest outcomes, and StatusText() combines both, so a pause still shows after a reload and a
 * failed reload still shows after a resume.
 */
#include <server/ServiceControl.h>

#include <OpenSSL/SSLContextSource.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>
#include <server/PassPhrase.h>
#include <server/ServerStatistics.h>
#include <server/StartFailure.h>

#include <utility>

namespace Velmora::Kelvane
{

CServiceControl::CServiceControl(OpenSSL::CSSLContextSource& contexts, std::string passPhraseFile,
                                 std::uint16_t firstPort, std::uint16_t secondPort,
                                 CServerStatistics& statistics)
    : m_contexts(contexts), m_passPhraseFile(std::move(passPhraseFile)),
      m_ports(std::to_string(firstPort) + " and " + std::to_string(secondPort)),
      m_statistics(statistics)
{
}

void CServiceControl::Ready()
{
   m_notifier.Ready(StatusText());
}

void CServiceControl::Stopping()
{
   m_notifier.Stopping("Shutting down: closing the connections on ports " + m_ports);
}

void CServiceControl::OnReload()
{
   m_notifier.Reloading("Reloading the certificates and reopening the log file");

   // First, so that everything the reload says goes to the new file.
   if (const std::string failure = Win32::ReopenLogFile(); failure.empty())
   {
      Win32::Output("Reopened the log file " + Win32::GetLogFileName());
   }
   else
   {
      Win32::Output("Cannot reopen the log file " + Win32::GetLogFileName() + " (" + failure +
                    ") - the trace goes on where it went before");
   }

   // Overwritten on each reload, so a later success clears an earlier failure from the status.
   m_reloadFailure = ReloadContext();
   if (m_reloadFailure.empty())
   {
      Win32::Output(L"Reloaded the certificates from ./server.pem and ./root.pem");
   }
   else
   {
      Win32::Output("Reload failed - new connections keep the previous certificates: " +
                    m_reloadFailure);
   }

   // Sent after a failed reload too, because the previous context is still in use.
   m_notifier.Ready(StatusText());
}

void CServiceControl::OnAcceptingChanged(bool accepting)
{
   m_accepting = accepting;
   m_statistics.SetPaused(!accepting);
   m_notifier.Status(StatusText());
}

std::string CServiceControl::ReloadContext()
{
   // Declared outside the try so that the catch-all can read any text stored before the throw;
   // CreateServerContext throws a plain string, which the CException handler does not catch.
   std::string failure;
   try
   {
      // A key replaced together with its pass phrase needs the new phrase.
      if (!m_passPhraseFile.empty())
      {
         // A throw here skips the build, leaving both the phrase and the context as they were.
         LoadPassPhraseFile(m_passPhraseFile);
      }
      // The same function as at the start, so the new context is configured
      // exactly as the first one was.
      m_contexts.Replace(CreateServerContextDescribingFailure(failure));
      return std::string();
   }
   catch (const Win32::CException& e)
   {
      return Win32::ToNarrowString(e.Message());
   }
   catch (...)
   {
      return failure.empty() ? std::string("the TLS context could not be built") : failure;
   }
}

std::string CServiceControl::StatusText() const
{
   std::string status = m_accepting ? "Accepting on ports " + m_ports
                                    : "Paused: not accepting new connections on ports " + m_ports;
   // With ports 5001 and 5002, a failed reload while accepting gives "Accepting on ports 5001 and
   // 5002 (last reload failed, previous certificates kept: <reason>)".
   if (!m_reloadFailure.empty())
   {
      status += " (last reload failed, previous certificates kept: " + m_reloadFailure + ")";
   }
   return status;
}

} // namespace Velmora::Kelvane
