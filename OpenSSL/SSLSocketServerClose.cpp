#include <OpenSSL/SSLSocketServer.h>

#include <Platform/IO/OverlappedSocket.h>
#include <Socket/AsyncSocket.h>
#include <Win32/CriticalSection.h>

#include <string>

namespace Velmora::OpenSSL
{

using Socket::CAsyncSocket;

bool CSocketServer::SendCloseNotify(CAsyncSocket* socket)
{
   // Under the socket's lock no close can run, so the handle stays this
   // connection's and its connector stays alive.
   Win32::CCriticalSection::Owner lock(socket->GetLock());
   CSocketConnector* connector = socket->IsValid() ? GetConnector(socket) : nullptr;
   if (connector == nullptr)
   {
      return false;
   }
   // The alert follows every record already sent; with records still on
   // their way it would overtake them, so none is sent then.
   return connector->SendCloseNotify([socket] { return socket->GetOutstandingWrites() == 0; },
                                     [socket](const std::string& alert)
                                     {
                                        return Platform::SendNowIfIdle(
                                                   socket->GetSocket(), alert.data(),
                                                   static_cast<std::uint32_t>(alert.size())) == 0;
                                     });
}

bool CSocketServer::CloseWithCloseNotify(CAsyncSocket* socket)
{
   if (!SendCloseNotify(socket))
   {
      return false;
   }
   socket->Close();
   return true;
}

bool CSocketServer::AllowShutdown(CAsyncSocket* socket, Socket::ShutdownHow how)
{
   if (how != Socket::ShutdownReceive)
   {
      SendCloseNotify(socket);
   }
   return Socket::CSocketServer::AllowShutdown(socket, how);
}

bool CSocketServer::AllowClose(CAsyncSocket* socket)
{
   SendCloseNotify(socket);
   return Socket::CSocketServer::AllowClose(socket);
}

bool CSocketServer::OnConnectionClosing(CAsyncSocket* socket)
{
   return CloseWithCloseNotify(socket) || Socket::CSocketServer::OnConnectionClosing(socket);
}

void CSocketServer::InitiateShutdown()
{
   GetSocketAllocator().ForEachInUse([this](CAsyncSocket* socket)
                                     { CloseWithCloseNotify(socket); });
   Socket::CSocketServer::InitiateShutdown();
}

} // namespace Velmora::OpenSSL
