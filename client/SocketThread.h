#pragma once

// The thread that keeps the client's connection: it owns the socket, talks
// to the dialog only through the registered messages, and deletes itself
// (with the socket and the connector) when it ends.

#include <client/Afx/WinThread.h>
#include <client/AsyncSocketEx.h>

#include <memory>
#include <mutex>

// Why a socket thread's connection ended. The thread writes it before it
// posts the thread-ended message; its owner reads it when that message
// arrives. Any thread.
class CConnectionOutcome
{
public:
   // `onRequest`: the owner's disconnect message ended it, nothing before.
   void SetReason(const CString& reason, bool onRequest)
   {
      std::lock_guard<std::mutex> owner(m_lock);
      m_reason = reason;
      m_onRequest = onRequest;
   }
   CString GetReason() const
   {
      std::lock_guard<std::mutex> owner(m_lock);
      return m_reason;
   }
   bool EndedOnRequest() const
   {
      std::lock_guard<std::mutex> owner(m_lock);
      return m_onRequest;
   }

private:
   mutable std::mutex m_lock;
   CString m_reason;
   bool m_onRequest = false;
};

class CSocketThread : public CWinThread
{
   DECLARE_DYNCREATE(CSocketThread)

public:
   CSocketThread() = default;

   // Set by the dialog while the thread is suspended; afterwards socket thread.
   CAsyncSocketEx socket;
   CString server;
   int port = 0;
   // Where the thread leaves the reason its connection ended (or none).
   std::shared_ptr<CConnectionOutcome> outcome;

   // Socket thread.
   BOOL InitInstance() override;
   int ExitInstance() override;
   BOOL PreTranslateMessage(MSG* message) override;
   void DiscardMessage(const MSG& message) override;

private:
   // Socket thread: a disconnect message came before anything else ended
   // the connection.
   bool m_endedOnRequest = false;
};
