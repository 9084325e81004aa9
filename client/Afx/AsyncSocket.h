#pragma once

// A message-driven asynchronous socket: a non-blocking TCP socket whose
// connect, receive, send and close notifications run as virtual hooks on the
// thread that created it, from that thread's Qt event loop.
//
// Notifications follow the Windows socket rules the client is written for:
// OnConnect once when a connection attempt ends; OnSend after the connect
// and again whenever a Send that would have blocked can make progress;
// OnReceive while received data waits; OnClose once when the peer has ended
// the connection (after the data before the end has been received).

#include <client/Afx/Types.h>

#include <memory>

class QSocketNotifier;

// Any thread: the system's text for a Winsock error number of this layer
// ("Connection refused"); "host not found" for a name without an address.
CString DescribeSocketError(int error);

class CAsyncSocket
{
public:
   enum
   {
      receives = 0,
      sends = 1,
      both = 2
   };

   CAsyncSocket();
   virtual ~CAsyncSocket();
   CAsyncSocket(const CAsyncSocket&) = delete;
   CAsyncSocket& operator=(const CAsyncSocket&) = delete;

   // All operations: the socket's own thread (the one that called Create),
   // which must run a Qt event loop for the notifications. Failures return
   // FALSE or SOCKET_ERROR and leave a Winsock error number in GetLastError.

   // A TCP socket; `eventMask` selects notifications (63 = all), `address`
   // and a non-zero `port` bind it locally.
   BOOL Create(UINT port = 0, int type = 1, long eventMask = 63, const char* address = nullptr);
   // Resolves `host` (a name, dotted IPv4 text or an IPv6 address, with or
   // without square brackets) and starts connecting to its first address,
   // IPv4 ones before IPv6 ones; an address that refuses or cannot be
   // reached is followed by the next, and OnConnect reports the last
   // outcome. The socket is made anew when the address's family differs
   // from its own. FALSE with WSAEWOULDBLOCK means OnConnect reports the
   // outcome.
   BOOL Connect(const char* host, UINT port);
   int Send(const void* data, int length, int flags = 0);
   int Receive(void* data, int length, int flags = 0);
   BOOL ShutDown(int how = sends);
   // Stops every notification and closes the handle. Safe from a hook.
   void Close();

   SOCKET m_hSocket = INVALID_SOCKET;

protected:
   // Hooks, on the socket's thread; `error` is 0 or a Winsock number.
   virtual void OnConnect(int error);
   virtual void OnSend(int error);
   virtual void OnReceive(int error);
   virtual void OnClose(int error);

private:
   struct Candidates;

   // Replaces the handle by a new one of `family`, with its notifiers.
   BOOL Reopen(int family);
   BOOL CreateNotifiers();
   // Starts connecting to the next candidate address; FALSE (with the
   // error) when none is left or every remaining one failed at once.
   BOOL ConnectNext();
   void OnReadable();
   void OnWritable();
   void StopNotifiers();

   QSocketNotifier* m_readNotifier = nullptr;
   QSocketNotifier* m_writeNotifier = nullptr;
   std::unique_ptr<Candidates> m_candidates;
   int m_family = 0;
   bool m_connecting = false;
   bool m_closeReported = false;
};
