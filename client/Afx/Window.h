#pragma once

// Windows that receive posted messages, and registered message numbers.
//
// A CWnd owns a message queue that any thread may post to; the messages are
// delivered, in the order posted, to WindowProc on the thread that created
// the window, from that thread's Qt event loop.

#include <client/Afx/Types.h>

#include <memory>

class QObject;
class CMessageQueue;
class CWnd;

struct MSG
{
   CWnd* hwnd;
   UINT message;
   WPARAM wParam;
   LPARAM lParam;
};

// The number registered for `name`: the same name gives the same number
// (0xC000 to 0xFFFF) on every call in the process. Any thread, also during
// static initialisation.
UINT RegisterWindowMessageA(const char* name);

class CWnd
{
public:
   // Creating thread only: it becomes the thread the window's messages run on.
   CWnd();
   virtual ~CWnd();
   CWnd(const CWnd&) = delete;
   CWnd& operator=(const CWnd&) = delete;

   // Any thread. False once the window is destroyed. The window must outlive
   // the call; heap objects in lParam change owner only when this succeeds.
   BOOL PostMessage(UINT message, WPARAM wParam, LPARAM lParam);

   // A queue handle that stays safe to post to after the window is gone
   // (posting then fails). Any thread.
   std::shared_ptr<CMessageQueue> GetMessageQueue() const { return m_queue; }

protected:
   // Called on the window's thread for every message posted to it.
   virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
   std::shared_ptr<CMessageQueue> m_queue;
};

// Any thread; false when there is no window or it is gone.
BOOL PostMessageA(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam);
