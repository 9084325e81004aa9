#pragma once

// A TLS echo server built from the framework's SSL socket server alone: every
// decrypted buffer is written straight back (one write per read, no framing),
// and a peer that closes its sending side gets the rest of its echo followed
// by a close of ours. All work runs on the I/O threads; there is no business
// thread pool.

#include <OpenSSL/SSLSocketServer.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace Velmora::Tools
{

class CTlsEchoServer : public OpenSSL::CSocketServer
{
public:
   // The constructing thread, before the socket allocator hands out its first
   // socket. The context, the I/O pool and both allocators belong to the
   // caller and must outlive the server. `quiet` silences the trace of
   // connection events (errors are always traced).
   CTlsEchoServer(const OpenSSL::CSSLContext& context, std::uint32_t address, std::uint16_t port,
                  Socket::IIOPool& ioPool, Socket::CAsyncSocketAllocator& socketAllocator,
                  Socket::CBufferAllocator& bufferAllocator, bool quiet);

   // The constructing thread, once the I/O pool has stopped: the sockets
   // call into their manager until then.
   ~CTlsEchoServer() override;

   // Any thread: connections accepted, sockets given back, errors traced.
   std::uint32_t Established() const { return m_established.load(); }
   std::uint32_t Released() const { return m_released.load(); }
   std::uint32_t Errors() const { return m_errors.load(); }

   // Any thread: waits up to `milliseconds` until every accepted connection
   // has been released; true if it happened.
   bool WaitForAllReleased(std::uint32_t milliseconds);

   // The I/O thread running the connection's connector pump, its lock held:
   // the decrypted bytes are written back at once. Writing from inside the
   // pump keeps the echo in the order it was decrypted (the pump runs on one
   // thread at a time per connection) and saves a trip through the
   // completion queue.
   void DeliverPlainText(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer) override;

protected:
   // The accept thread, no lock held: turns off the coalescing of small
   // sends (a handshake flight and an echo written in pieces would wait for
   // the peer's delayed acknowledgement), then lets the SSL layer attach the
   // connector and post the first receive.
   void OnConnectionEstablished(Socket::CAsyncSocket* socket, Socket::CBuffer* address) override;

   // The accept thread, no lock held: counts the connection.
   void OnSecureConnectionEstablished(Socket::CAsyncSocket* socket,
                                      Socket::CBuffer* address) override;

   // An I/O thread: the peer has finished sending; our side closes once the
   // echo of what it sent has left.
   void OnConnectionClientClose(Socket::CAsyncSocket* socket) override;

   // The thread dropping the socket's last reference: close gracefully.
   bool OnConnectionClosing(Socket::CAsyncSocket* socket) override;

   // The thread that released the socket, after its connector was deleted.
   void OnSecureSocketReleased(Socket::CAsyncSocket* socket) override;

   // Any thread, no lock held: failures are traced and counted.
   void OnError(Socket::CAsyncSocket* socket, const std::wstring& message) override;
   void OnError(const std::wstring& message) override;
   void OnConnectionError(Socket::ConnectionErrorSource source, Socket::CAsyncSocket* socket,
                          Socket::CBuffer* buffer, std::uint32_t lastError) override;

private:
   void Trace(const std::wstring& text) const;
   void ReportError(const std::wstring& text);

   const bool m_quiet;
   std::atomic<std::uint32_t> m_established{0};
   std::atomic<std::uint32_t> m_released{0};
   std::atomic<std::uint32_t> m_errors{0};
   std::mutex m_mutex;
   std::condition_variable m_changed;
};

} // namespace Velmora::Tools
