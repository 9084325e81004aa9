#include <client/Afx/WinThread.h>

#include <client/Afx/MessageBox.h>
#include <client/Afx/MessageQueue.h>
#include <client/Afx/WinApp.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{

thread_local CWinThread* t_currentThread = nullptr;
thread_local QEventLoop* t_currentLoop = nullptr;

// Thread handles whose thread still has to be joined. Joining is done by
// another thread than the one ending, since a thread cannot join itself.
std::mutex g_threadsLock;
std::vector<std::shared_ptr<CThreadHandle>> g_threads;

} // namespace

CThreadHandle::CThreadHandle() : m_queue(std::make_shared<CMessageQueue>()) {}

CThreadHandle::~CThreadHandle()
{
   if (m_thread.joinable())
   {
      m_thread.join();
   }
}

BOOL CThreadHandle::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
   return m_queue->Post(MSG{nullptr, message, wParam, lParam}) ? TRUE : FALSE;
}

void CThreadHandle::Wait()
{
   std::unique_lock<std::mutex> owner(m_lock);
   if (!m_started)
   {
      return;
   }
   if (!AfxIsGuiThread())
   {
      m_endedChanged.wait(owner, [this] { return m_ended; });
      return;
   }
   // The ending thread may be waiting on a message box that only this
   // thread can show.
   while (!m_ended)
   {
      m_endedChanged.wait_for(owner, std::chrono::milliseconds(20));
      owner.unlock();
      AfxServicePendingMessageBoxes();
      owner.lock();
   }
}

bool CThreadHandle::HasEnded()
{
   std::lock_guard<std::mutex> owner(m_lock);
   return !m_started || m_ended;
}

void CThreadHandle::MarkEnded()
{
   std::lock_guard<std::mutex> owner(m_lock);
   m_ended = true;
   m_endedChanged.notify_all();
}

CWinThread::CWinThread() : m_handle(std::make_shared<CThreadHandle>()) {}

CWinThread::~CWinThread() = default;

BOOL CWinThread::CreateThread(DWORD flags)
{
   if (m_handle->m_created)
   {
      return FALSE;
   }
   m_handle->m_created = true;
   {
      std::lock_guard<std::mutex> owner(g_threadsLock);
      g_threads.push_back(m_handle);
   }
   if (!(flags & CREATE_SUSPENDED))
   {
      ResumeThread();
   }
   return TRUE;
}

DWORD CWinThread::ResumeThread()
{
   CThreadHandle& handle = *m_handle;
   {
      std::lock_guard<std::mutex> owner(handle.m_lock);
      if (handle.m_started || !handle.m_created)
      {
         return 0;
      }
      handle.m_started = true;
   }
   // The registry keeps the handle alive until it is marked ended; holding a
   // reference in the thread could make the thread join itself.
   handle.m_thread = std::thread(
       [this, raw = &handle]
       {
          Run();
          raw->MarkEnded();
       });
   return 1;
}

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
   return m_handle->PostThreadMessage(message, wParam, lParam);
}

CWnd* CWinThread::GetMainWnd()
{
   if (m_pMainWnd)
   {
      return m_pMainWnd;
   }
   CWinApp* app = AfxGetApp();
   return app && app != this ? app->GetMainWnd() : nullptr;
}

BOOL CWinThread::InitInstance()
{
   return FALSE;
}

int CWinThread::ExitInstance()
{
   return 0;
}

BOOL CWinThread::PreTranslateMessage(MSG*)
{
   return FALSE;
}

void CWinThread::DiscardMessage(const MSG&) {}

void CWinThread::Run()
{
   t_currentThread = this;
   QEventLoop loop;
   t_currentLoop = &loop;
   std::shared_ptr<CMessageQueue> queue = m_handle->m_queue;
   queue->Attach(
       [this, &loop, &queue](const MSG& message)
       {
          MSG copy = message;
          if (copy.message == WM_QUIT)
          {
             queue->StopDelivery();
             loop.exit(static_cast<int>(copy.wParam));
             return;
          }
          PreTranslateMessage(&copy);
       });
   if (InitInstance())
   {
      loop.exec();
   }
   ExitInstance();
   queue->Close([this](const MSG& message) { DiscardMessage(message); });
   t_currentLoop = nullptr;
   t_currentThread = nullptr;
   if (m_bAutoDelete)
   {
      delete this;
   }
   // What the thread's objects left for deletion by the loop (socket
   // notifiers) goes now, while the thread is still Qt's.
   QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

CWinThread* AfxBeginThread(const CRuntimeClass* runtimeClass, int, UINT, DWORD flags, void*)
{
   AfxReapThreads(false);
   CWinThread* thread = runtimeClass->m_pfnCreateObject();
   if (!thread->CreateThread(flags))
   {
      delete thread;
      return nullptr;
   }
   return thread;
}

CWinThread* AfxGetThread()
{
   if (t_currentThread)
   {
      return t_currentThread;
   }
   return AfxGetApp();
}

void PostQuitMessage(int exitCode)
{
   CWinThread* thread = t_currentThread;
   if (thread)
   {
      thread->PostThreadMessage(WM_QUIT, static_cast<WPARAM>(exitCode), 0);
   }
   else if (t_currentLoop)
   {
      t_currentLoop->exit(exitCode);
   }
}

void AfxReapThreads(bool all)
{
   std::vector<std::shared_ptr<CThreadHandle>> finished;
   {
      std::lock_guard<std::mutex> owner(g_threadsLock);
      auto ended = std::stable_partition(g_threads.begin(), g_threads.end(),
                                         [all](const std::shared_ptr<CThreadHandle>& handle)
                                         { return !all && !handle->HasEnded(); });
      finished.assign(std::make_move_iterator(ended), std::make_move_iterator(g_threads.end()));
      g_threads.erase(ended, g_threads.end());
   }
   for (const std::shared_ptr<CThreadHandle>& handle : finished)
   {
      handle->Wait();
   }
   // The handles' destructors join the Qt threads here, unless a creator
   // still holds one (then its last release joins).
}
