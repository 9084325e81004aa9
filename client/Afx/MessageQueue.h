#pragma once

// The message queue behind a window or a user-interface thread. Messages are
// kept under a std::mutex and an eventfd, watched by the consuming thread's
// event loop, wakes that thread. Posting never goes through Qt's own
// cross-thread event queue, whose locking ThreadSanitizer cannot see.

#include <client/Afx/Window.h>

#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

class CMessageQueue
{
public:
   using Dispatcher = std::function<void(const MSG&)>;

   CMessageQueue() = default;
   ~CMessageQueue();
   CMessageQueue(const CMessageQueue&) = delete;
   CMessageQueue& operator=(const CMessageQueue&) = delete;

   // Consuming thread: from now on messages go to `dispatch` on this thread.
   // Messages posted earlier are delivered first.
   void Attach(Dispatcher dispatch);

   // Consuming thread: stops delivery and refuses further posts. Messages
   // still queued go to `discard` (which frees what their lParam owns).
   void Close(const Dispatcher& discard = {});

   // Any thread. False when the queue is closed.
   bool Post(const MSG& message);

   // Consuming thread: delivers queued messages one at a time until the queue
   // is empty or a dispatched message asked to stop (see StopDelivery).
   void Deliver();

   // Consuming thread, from inside a dispatch: the remaining messages wait for
   // the next delivery (used by WM_QUIT so nothing after it runs).
   void StopDelivery() { m_stop = true; }

private:
   void OnWake();

   std::mutex m_lock;
   std::deque<MSG> m_messages;
   bool m_closed = false;
   bool m_wakePending = false;
   int m_wakeFd = -1;
   QSocketNotifier* m_notifier = nullptr;
   Dispatcher m_dispatch;
   bool m_stop = false;
   bool m_delivering = false;
};
