/*
 * Carries messages from any thread to a window's own thread. Post appends to a locked deque and
 * writes to an eventfd; a socket notifier on the window's thread then runs OnWake, which drains
 * the deque through the dispatcher. CWnd attaches its queue on construction, with WindowProc as
 * the target, and closes it on destruction, after which posts fail.
 */
#include <client/Afx/Window.h>

#include <client/Afx/MessageQueue.h>

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <map>
#include <mutex>
#include <string>

UINT RegisterWindowMessageA(const char* name)
{
   // Function-local statics, so that registrations during static
   // initialisation of any translation unit find the table constructed.
   static std::mutex lock;
   static std::map<std::string, UINT> numbers;
   std::lock_guard<std::mutex> owner(lock);
   // The size is taken before the insertion, so the first name gets 0xC000 and the second 0xC001;
   // a known name keeps its entry and the new number is dropped.
   const auto [it, inserted] = numbers.emplace(name, static_cast<UINT>(0xC000 + numbers.size()));
   return it->second;
}

CMessageQueue::~CMessageQueue()
{
   delete m_notifier;
   if (m_wakeFd >= 0)
   {
      ::close(m_wakeFd);
   }
}

void CMessageQueue::Attach(Dispatcher dispatch)
{
   const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
   // Made here, so it fires on the consuming thread's event loop.
   auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
   QObject::connect(notifier, &QSocketNotifier::activated, [this] { OnWake(); });
   std::lock_guard<std::mutex> owner(m_lock);
   m_dispatch = std::move(dispatch);
   m_wakeFd = fd;
   m_notifier = notifier;
   // Messages posted before Attach found no descriptor to write to, so one wake is raised for all
   // of them.
   if (!m_messages.empty())
   {
      m_wakePending = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof(one));
   }
}

void CMessageQueue::Close(const Dispatcher& discard)
{
   std::deque<MSG> dropped;
   QSocketNotifier* notifier = nullptr;
   int fd = -1;
   {
      std::lock_guard<std::mutex> owner(m_lock);
      m_closed = true;
      // Swapped out so that discard runs without the lock and may itself use the queue.
      dropped.swap(m_messages);
      notifier = m_notifier;
      m_notifier = nullptr;
      fd = m_wakeFd;
      m_wakeFd = -1;
   }
   if (notifier)
   {
      // The notifier is silenced before the descriptor it watches is closed.
      notifier->setEnabled(false);
      QObject::disconnect(notifier, nullptr, nullptr, nullptr);
      // From inside a delivery the notifier is still in its own signal.
      if (m_delivering)
      {
         notifier->deleteLater();
      }
      else
      {
         delete notifier;
      }
   }
   if (fd >= 0)
   {
      ::close(fd);
   }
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
   // One pending wake covers any number of posts, because Deliver drains until the deque is empty.
   if (m_wakeFd >= 0 && !m_wakePending)
   {
      m_wakePending = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof(one));
   }
   return true;
}

void CMessageQueue::OnWake()
{
   std::uint64_t count = 0;
   [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof(count));
   // A handler may run an event loop that enters OnWake again; restoring the old value keeps the
   // flag set until the outermost delivery returns.
   const bool nested = m_delivering;
   m_delivering = true;
   Deliver();
   m_delivering = nested;
}

void CMessageQueue::Deliver()
{
   {
      std::lock_guard<std::mutex> owner(m_lock);
      // Cleared before the draining starts: a post that arrives after the loop has seen an empty
      // deque then raises a new wake.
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
         // Copied so that the handler runs without the lock and can post to this same queue.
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
