#pragma once

// How the application drives a listening server: start its accept thread,
// turn the accepting of new connections on and off, and shut it down.

namespace Velmora::Socket
{

class IServerControl
{
public:
   virtual ~IServerControl() = default;

   // The owner's thread, once: starts the server's accept thread.
   virtual void Start() = 0;

   // The controlling thread: opens the listening socket and accepts again;
   // throws CException "Already listening" if it accepts already.
   virtual void StartAcceptingConnections() = 0;

   // The controlling thread: closes the listening socket; established
   // connections carry on. Throws CException "Not listening" if not accepting.
   virtual void StopAcceptingConnections() = 0;

   // The controlling thread: stops accepting, closes every connection and
   // tells the accept thread to end.
   virtual void InitiateShutdown() = 0;

   // The controlling thread: InitiateShutdown, then waits for the accept
   // thread to end.
   virtual void WaitForShutdownToComplete() = 0;
};

} // namespace Velmora::Socket
