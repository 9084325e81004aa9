#include <client/Afx/Window.h>

#include <client/Afx/MessageQueue.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <map>
#include <mutex>
#include <string>

namespace
{

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Lives on the consuming thread; a wake event makes it deliver the queue.
class CMessagePump : public QObject
{
public:
   explicit CMessagePump(CMessageQueue& queue) : m_queue(queue) {}

   bool event(QEvent* e) override
   {
      // The wake event was made under the queue's lock; taking that lock
      // before looking at it is what orders the two threads for
      // ThreadSanitizer (Qt's own hand-over is invisible to it).
      if (m_queue.IsWakeEvent(e))
      {
         m_queue.Deliver();
         return true;
      }
      return QObject::event(e);
   }

private:
   CMessageQueue& m_queue;
};

} // namespace

UINT RegisterWindowMessageA(const char* name)
{
   // Function-local statics, so that registrations during static
   // initialisation of any translation unit find the table constructed.
   static std::mutex lock;
   static std::map<std::string, UINT> numbers;
   std::lock_guard<std::mutex> owner(lock);
   const auto [it, inserted] = numbers.emplace(name, static_cast<UINT>(0xC000 + numbers.size()));
   return it->second;
}

CMessageQueue::~CMessageQueue()
{
   delete m_pump;
}

void CMessageQueue::Attach(Dispatcher dispatch)
{
   std::lock_guard<std::mutex> owner(m_lock);
   m_dispatch = std::move(dispatch);
   m_pump = new CMessagePump(*this);
   if (!m_messages.empty())
   {
      WakeLocked();
   }
}

void CMessageQueue::Close(const Dispatcher& discard)
{
   std::deque<MSG> dropped;
   QObject* pump = nullptr;
   {
      std::lock_guard<std::mutex> owner(m_lock);
      m_closed = true;
      dropped.swap(m_messages);
      pump = m_pump;
      m_pump = nullptr;
   }
   // Deleting the pump on its own thread also removes its pending wake.
   delete pump;
   if (discard)
   {
      for (const MSG& message : dropped)
      {
         discard(message);
      }
   }
}

bool CMessageQueue::Post(const MSG& message)
{
   std::lock_guard<std::mutex> owner(m_lock);
   if (m_closed)
   {
      return false;
   }
   m_messages.push_back(message);
   if (m_pump && !m_wakePending)
   {
      WakeLocked();
   }
   return true;
}

void CMessageQueue::WakeLocked()
{
   m_wakePending = true;
   QCoreApplication::postEvent(m_pump, new QEvent(kWakeEvent));
}

bool CMessageQueue::IsWakeEvent(QEvent* event)
{
   std::lock_guard<std::mutex> owner(m_lock);
   return event->type() == kWakeEvent;
}

void CMessageQueue::Deliver()
{
   {
      std::lock_guard<std::mutex> owner(m_lock);
      m_wakePending = false;
   }
   for (;;)
   {
      MSG message;
      Dispatcher dispatch;
      {
         std::lock_guard<std::mutex> owner(m_lock);
         if (m_closed || m_messages.empty())
         {
            return;
         }
         message = m_messages.front();
         m_messages.pop_front();
         dispatch = m_dispatch;
      }
      dispatch(message);
      if (m_stop)
      {
         m_stop = false;
         return;
      }
   }
}

CWnd::CWnd() : m_queue(std::make_shared<CMessageQueue>())
{
   m_queue->Attach([this](const MSG& message)
                   { WindowProc(message.message, message.wParam, message.lParam); });
}

CWnd::~CWnd()
{
   m_queue->Close();
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
   return m_queue->Post(MSG{this, message, wParam, lParam}) ? TRUE : FALSE;
}

LRESULT CWnd::WindowProc(UINT, WPARAM, LPARAM)
{
   return 0;
}

BOOL PostMessageA(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam)
{
   if (!window)
   {
      return FALSE;
   }
   return window->PostMessage(message, wParam, lParam);
}
