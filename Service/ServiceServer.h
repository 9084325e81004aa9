#pragma once

// The SSL socket server a service runs on, one per engine: it makes each
// connection's state with the connection and destroys it when the socket is
// given back (kept in a user-data slot of the socket, which no service
// sees), passes the decrypted bytes to the service's data hook straight from
// the TLS pump, ends our side when the peer has ended its own, and counts
// connections so that a shutdown can wait for the last one.

#include <OpenSSL/SSLSocketServer.h>
#include <Service/Service.h>
#include <Service/Settings.h>
#include <Socket/ConnectionCount.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Velmora::Service
{

class CServiceServer : public OpenSSL::CSocketServer
{
public:
   // The constructing thread, before the socket allocator hands out its
   // first socket (the server reserves a slot in it). The service, the
   // context, the I/O pool and both allocators belong to the caller and must
   // outlive the server.
   CServiceServer(IServiceHooks& service, const OpenSSL::CSSLContext& context,
                  const ServiceSettings& settings, std::uint16_t port, Socket::IIOPool& ioPool,
                  Socket::CAsyncSocketAllocator& socketAllocator,
                  Socket::CBufferAllocator& bufferAllocator);

   // The constructing thread, once the I/O pool has stopped: the sockets
   // call into their manager until then.
   ~CServiceServer() override;

   // Any thread: connections accepted, sockets given back, errors traced.
   std::uint32_t Established() const { return m_connections.EstablishedCount(); }
   std::uint32_t Released() const { return m_connections.ReleasedCount(); }
   std::uint32_t Errors() const { return m_errors.load(); }

   // Any thread: waits up to `milliseconds` until every accepted connection
   // has been given back; true if it happened.
   bool WaitForAllReleased(std::uint32_t milliseconds)
   {
      return m_connections.WaitForAllReleased(milliseconds);
   }

   // The thread dropping the socket's last reference: the base's release,
   // then the connection counts as released, once its socket is back in its
   // allocator.
   void ReleaseSocket(Socket::CAsyncSocket* socket) override;

   // The I/O thread running the connection's TLS pump, its lock held: the
   // service's data hook. Calling it from inside the pump keeps the bytes in
   // the order they were decrypted (the pump runs on one thread at a time
   // per connection) and saves a trip through the completion queue.
   void DeliverPlainText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override;

protected:
   // The accept thread, no lock held: the state is made and the connected
   // hook runs before the SSL layer attaches the connector and posts the
   // first receive, so no data hook can overtake them.
   void OnConnectionEstablished(Socket::CAsyncSocket* socket, Socket::CBuffer* address) override;
   void OnSecureConnectionEstablished(Socket::CAsyncSocket* socket,
                                      Socket::CBuffer* address) override;

   // An I/O thread: the peer has finished sending; our side ends once what
   // was written to it has left.
   void OnConnectionClientClose(Socket::CAsyncSocket* socket) override;

   // The thread dropping the socket's last reference: close gracefully.
   bool OnConnectionClosing(Socket::CAsyncSocket* socket) override;

   // The thread that gave the socket back, after its connector was deleted:
   // the closed hook, then the state goes.
   void OnSecureSocketReleased(Socket::CAsyncSocket* socket) override;

   // Any thread, no lock held: failures are traced and counted.
   void OnError(Socket::CAsyncSocket* socket, const std::wstring& message) override;
   void OnError(const std::wstring& message) override;
   void OnConnectionError(Socket::ConnectionErrorSource source, Socket::CAsyncSocket* socket,
                          Socket::CBuffer* buffer, std::uint32_t lastError) override;

private:
   void Trace(const std::wstring& text) const;
   void ReportError(const std::wstring& text);
   // Inside a hook that failed: traced, and the connection is reset.
   void ReportHookFailure(Socket::CAsyncSocket* socket, const wchar_t* hook);

   IServiceHooks& m_service;
   Socket::CBufferAllocator& m_buffers;
   const std::uint32_t m_slot;
   const bool m_noDelay;
   const bool m_quiet;
   Socket::CConnectionCount m_connections;
   std::atomic<std::uint32_t> m_errors{0};
};

} // namespace Velmora::Service
