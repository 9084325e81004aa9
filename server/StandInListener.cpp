/*
 * Mimics a socket server's control calls with one accepting flag and trace lines, opening no
 * socket.
 */
#include <server/StandInListener.h>

#include <Win32/Exception.h>

#include <string>

namespace Velmora::Kelvane
{

CStandInListener::CStandInListener(std::uint16_t port) : m_port(port) {}

void CStandInListener::Start()
{
   Trace(L"Start()");
}

void CStandInListener::StartAcceptingConnections()
{
   if (m_accepting)
   {
      throw Win32::CException(L"CSocketServer::StartAcceptingConnections()", L"Already listening");
   }
   Trace(L"StartAcceptingConnections()");
   m_accepting = true;
}

void CStandInListener::StopAcceptingConnections()
{
   if (!m_accepting)
   {
      throw Win32::CException(L"CSocketServer::StopAcceptingConnections()", L"Not listening");
   }
   m_accepting = false;
   Trace(L"StopAcceptingConnections()");
}

void CStandInListener::InitiateShutdown()
{
   // StopAcceptingConnections throws when not accepting, so without this test a shutdown while
   // paused, or a second one, would fail.
   if (m_accepting)
   {
      StopAcceptingConnections();
   }
   Trace(L"InitiateShutdown()");
}

void CStandInListener::WaitForShutdownToComplete()
{
   // From the accepting state this gives three trace lines: StopAcceptingConnections(),
   // InitiateShutdown(), WaitForShutdownToComplete().
   InitiateShutdown();
   Trace(L"WaitForShutdownToComplete()");
}

void CStandInListener::Trace(const wchar_t* operation) const
{
   Win32::Output(L"Port " + std::to_wstring(m_port) + L": " + operation);
}

} // namespace Velmora::Kelvane
