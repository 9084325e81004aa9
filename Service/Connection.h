#pragma once

// One connection as a service's hooks see it (CConnection, TConnection with
// the service's own per-connection state), and a counted hold on it that
// another thread may keep and write through (CHeldConnection).

#include <Service/Bytes.h>
#include <Socket/Reference.h>

#include <cstdint>
#include <string_view>

namespace Velmora::Socket
{
class CAsyncSocket;
class CBufferAllocator;
} // namespace Velmora::Socket

namespace Velmora::Service
{

// Writes and closes of one connection, shared by the two kinds of handle
// below. Writes are sent in the order they are made; each returns false when
// the connection is closing and the bytes are dropped. A write takes the
// references it needs itself.
class CConnectionWriter
{
public:
   // Copies the bytes into the layer's buffers (no copy when `bytes` is a
   // whole received buffer: it is sent as it is).
   bool Write(const CBytes& bytes) const;
   bool Write(std::string_view bytes) const;

   // Both pieces in one write (one TLS record when they fit one buffer): a
   // header and its payload, for instance.
   bool Write(std::string_view first, std::string_view second) const;

   // Ends our side once what was written has left; the connection closes
   // when the peer has ended its side too.
   void Close() const;

   // Resets the connection now; what was not sent is dropped.
   void Abort() const;

   // Back-pressure for work handed elsewhere: bytes the service holds for
   // this connection count with its unsent output against
   // ServiceSettings::maxPendingBytes until it removes them.
   void AddPendingBytes(std::uint32_t bytes) const;
   void RemovePendingBytes(std::uint32_t bytes) const;

protected:
   CConnectionWriter(Socket::CAsyncSocket* socket, Socket::CBufferAllocator* buffers)
       : m_socket(socket), m_buffers(buffers)
   {
   }

   Socket::CAsyncSocket* m_socket;
   Socket::CBufferAllocator* m_buffers;
};

class CHeldConnection;

// The connection a hook is called for, valid for that call; the layer holds
// its reference meanwhile.
class CConnection : public CConnectionWriter
{
public:
   // The hook's thread: a hold that keeps the connection (not its state)
   // alive until it goes, for writing from another thread later.
   CHeldConnection Hold() const;

   // The layer, inside a hook.
   CConnection(Socket::CAsyncSocket& socket, Socket::CBufferAllocator& buffers)
       : CConnectionWriter(&socket, &buffers)
   {
   }
};

// A connection and the service's state for it. The state is made (default
// constructed) when the connection is accepted and destroyed when its socket
// is given back; the layer runs one hook of a connection at a time, so a
// hook uses its state without a lock of its own.
template <class State> class TConnection : public CConnection
{
public:
   TConnection(const CConnection& connection, State& state)
       : CConnection(connection), m_state(state)
   {
   }

   State& GetState() const { return m_state; }

private:
   State& m_state;
};

// One counted reference to a connection, given back when the holder goes:
// any thread may write through it; the connection's state is not reachable
// from here, as the hooks may be using it. Movable, not copyable. The
// connection is not given back while a hold exists, so a shutdown waits for
// every hold to go; let each one go before the host is destroyed.
class CHeldConnection : public CConnectionWriter
{
public:
   CHeldConnection();
   CHeldConnection(CHeldConnection&& other) noexcept;
   CHeldConnection& operator=(CHeldConnection&& other) noexcept(false);
   ~CHeldConnection() noexcept(false);

   explicit operator bool() const { return m_socket != nullptr; }

   // Gives the reference back now.
   void Reset();

private:
   friend class CConnection;
   CHeldConnection(Socket::CAsyncSocket& socket, Socket::CBufferAllocator& buffers);

   Socket::TReference<Socket::CAsyncSocket> m_reference;
};

} // namespace Velmora::Service
