#pragma once

// A listener that listens to nothing: it keeps the accepting state of a
// socket server for one port and traces every control call, so that the
// control loop and the program around it run before the socket servers do.

#include <Socket/SocketServer.h>

#include <cstdint>

namespace Velmora::Kelvane
{

// Driven by the main thread only (as the socket servers are).
class CStandInListener : public Socket::IServerControl
{
public:
   explicit CStandInListener(std::uint16_t port);

   // Traces "Port <port>: Start()".
   void Start() override;

   // Traces "Port <port>: StartAcceptingConnections()"; throws CException
   // "Already listening" when accepting already.
   void StartAcceptingConnections() override;

   // Traces "Port <port>: StopAcceptingConnections()"; throws CException
   // "Not listening" when not accepting.
   void StopAcceptingConnections() override;

   // Stops accepting if it does; traces "Port <port>: InitiateShutdown()".
   void InitiateShutdown() override;

   // InitiateShutdown, then traces "Port <port>: WaitForShutdownToComplete()".
   void WaitForShutdownToComplete() override;

   bool IsAccepting() const { return m_accepting; }

private:
   void Trace(const wchar_t* operation) const;

   const std::uint16_t m_port;
   bool m_accepting = false;
};

} // namespace Velmora::Kelvane
