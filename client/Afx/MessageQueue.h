#pragma once

// The message queue behind a window or a user-interface thread. Messages are
// kept under a std::mutex (so the hand-over of heap objects in lParam is
// visible to ThreadSanitizer) and a Qt event wakes the consuming thread.

#include <client/Afx/Window.h>

#include <deque>
#include <functional>
#include <mutex>

class QEvent;
class QObject;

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

   // Consuming thread: `event` is the queue's own wake-up.
   bool IsWakeEvent(QEvent* event);

   // Consuming thread, from inside a dispatch: the remaining messages wait for
   // the next delivery (used by WM_QUIT so nothing after it runs).
   void StopDelivery() { m_stop = true; }

private:
   void WakeLocked();

   std::mutex m_lock;
   std::deque<MSG> m_messages;
   bool m_closed = false;
   bool m_wakePending = false;
   QObject* m_pump = nullptr;
   Dispatcher m_dispatch;
   bool m_stop = false;
};
