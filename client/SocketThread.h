#pragma once

// The thread that keeps the client's connection: it owns the socket, talks
// to the dialog only through the registered messages, and deletes itself
// (with the socket and the connector) when it ends.

#include <client/Afx/WinThread.h>
#include <client/AsyncSocketEx.h>

class CSocketThread : public CWinThread
{
   DECLARE_DYNCREATE(CSocketThread)

public:
   CSocketThread() = default;

   // Set by the dialog while the thread is suspended; afterwards socket thread.
   CAsyncSocketEx socket;
   CString server;
   int port = 0;

   // Socket thread.
   BOOL InitInstance() override;
   int ExitInstance() override;
   BOOL PreTranslateMessage(MSG* message) override;
   void DiscardMessage(const MSG& message) override;
};
