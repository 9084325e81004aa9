#pragma once

// The one interface a service implements: TService<State>, with a hook for
// a new connection, one for its decrypted data and one for its end, and a
// State of the service's own type for every connection. (For services that
// speak length-prefixed messages, Service/Framing.h has TFramedService.)
//
// Threads, for every connection:
//   OnConnected  the accept thread, before the TLS handshake and the first
//                read: set up the state. Nothing can be written yet (the
//                first bytes a service can answer come to OnData).
//   OnData       an I/O thread, inside the connection's TLS pump (its lock
//                held), one call at a time and in the order the bytes were
//                decrypted. Write here as much as you like; do not block
//                (no waits, no file or network I/O of your own): the thread
//                serves other connections. Longer work goes to a thread of
//                your own with connection.Hold() and the bytes copied.
//   OnClosed     the thread that gave the socket back, once, after every
//                other hook of the connection has returned; the state is
//                destroyed right after. Nothing can be written any more.
// An exception leaving OnConnected or OnData is traced and resets that
// connection; the service goes on.

#include <Service/Bytes.h>
#include <Service/Connection.h>

namespace Velmora::Service
{

// What the layer calls; a service implements it through TService or
// TFramedService, which turn the per-connection data into the service's
// own types.
class IServiceHooks
{
public:
   virtual ~IServiceHooks() = default;

   // The accept thread: new state for a connection, and its end.
   virtual void* CreateConnectionData() = 0;
   virtual void DestroyConnectionData(void* data) noexcept = 0;

   // As the hooks of TService above, with the data CreateConnectionData made.
   virtual void Connected(void* data) = 0;
   virtual void Data(const CConnection& connection, void* data, const CBytes& bytes) = 0;
   virtual void Closed(void* data) = 0;
};

template <class State> class TService : public IServiceHooks
{
public:
   using Connection = TConnection<State>;

   virtual void OnConnected(State& /*state*/) {}
   virtual void OnData(const Connection& connection, const CBytes& bytes) = 0;
   virtual void OnClosed(State& /*state*/) {}

private:
   void* CreateConnectionData() final { return new State(); }
   void DestroyConnectionData(void* data) noexcept final { delete static_cast<State*>(data); }

   void Connected(void* data) final { OnConnected(*static_cast<State*>(data)); }

   void Data(const CConnection& connection, void* data, const CBytes& bytes) final
   {
      OnData(Connection(connection, *static_cast<State*>(data)), bytes);
   }

   void Closed(void* data) final { OnClosed(*static_cast<State*>(data)); }
};

} // namespace Velmora::Service
