/*
 * Shows message boxes through an installed handler or, without one, through Qt or standard error.
 * A box from a thread other than the GUI thread is queued as a CPendingBox, and its caller sleeps
 * until AfxServicePendingMessageBoxes has shown it and stored the result. g_pendingLock guards the
 * queue, while each request's own lock guards its answer.
 */
#include <client/Afx/MessageBox.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

namespace
{

std::mutex g_handlerLock;
std::shared_ptr<MessageBoxHandler> g_handler;

// Shared by the waiting thread and the GUI thread, so it stays valid whichever of them lets go
// last.
struct CPendingBox
{
   std::string text;
   std::string caption;
   UINT type = MB_OK;
   std::mutex lock;
   std::condition_variable answered;
   bool done = false;
   int result = IDOK;
};

std::mutex g_pendingLock;
std::deque<std::shared_ptr<CPendingBox>> g_pending;

int ShowOnGuiThread(const std::string& text, const std::string& caption, UINT type)
{
   // Only the information bit of type has an effect; the box has a single OK button, and closing
   // it any other way also counts as IDOK.
   QMessageBox box(type & MB_ICONINFORMATION ? QMessageBox::Information : QMessageBox::NoIcon,
                   QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
   box.exec();
   return IDOK;
}

int DefaultPresentation(const std::string& text, const std::string& caption, UINT type)
{
   // The cast also fails for an application without widgets, which then prints instead.
   auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
   if (!app)
   {
      std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
      return IDOK;
   }
   if (QThread::currentThread() == app->thread())
   {
      return ShowOnGuiThread(text, caption, type);
   }
   // The box waits in a queue of its own, so that a GUI thread that is
   // itself waiting (for this thread to end) can still show it.
   auto request = std::make_shared<CPendingBox>();
   request->text = text;
   request->caption = caption;
   request->type = type;
   {
      std::lock_guard<std::mutex> owner(g_pendingLock);
      g_pending.push_back(request);
   }
   // If a blocking wait such as CThreadHandle::Wait has already shown the box, this later call
   // finds the queue empty and returns.
   QMetaObject::invokeMethod(
       app, [] { AfxServicePendingMessageBoxes(); }, Qt::QueuedConnection);
   std::unique_lock<std::mutex> owner(request->lock);
   // The done flag covers an answer that came before the wait began, as well as spurious wakeups.
   request->answered.wait(owner, [&] { return request->done; });
   return request->result;
}

} // namespace

void AfxServicePendingMessageBoxes()
{
   for (;;)
   {
      std::shared_ptr<CPendingBox> request;
      {
         std::lock_guard<std::mutex> owner(g_pendingLock);
         if (g_pending.empty())
         {
            return;
         }
         // Taken off the queue, and the lock released, before the box is shown: its modal loop can
         // enter this function again, and other threads must still be able to queue boxes.
         request = g_pending.front();
         g_pending.pop_front();
      }
      const int result = ShowOnGuiThread(request->text, request->caption, request->type);
      std::lock_guard<std::mutex> owner(request->lock);
      request->result = result;
      request->done = true;
      request->answered.notify_all();
   }
}

bool AfxIsGuiThread()
{
   auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
   return app && QThread::currentThread() == app->thread();
}

void SetMessageBoxHandler(MessageBoxHandler handler)
{
   std::lock_guard<std::mutex> owner(g_handlerLock);
   g_handler = handler ? std::make_shared<MessageBoxHandler>(std::move(handler)) : nullptr;
}

int MessageBoxA(CWnd*, const char* text, const char* caption, UINT type)
{
   std::shared_ptr<MessageBoxHandler> handler;
   {
      std::lock_guard<std::mutex> owner(g_handlerLock);
      // Copied so that the handler runs unlocked and may show a box or replace itself.
      handler = g_handler;
   }
   const std::string body = text ? text : "";
   const std::string title = caption ? caption : "Error";
   return handler ? (*handler)(body, title, type) : DefaultPresentation(body, title, type);
}

int AfxMessageBox(const char* text, UINT type, UINT)
{
   return MessageBoxA(nullptr, text, "Tidewell", type);
}

int AfxMessageBox(UINT stringId, UINT type, UINT helpId)
{
   return AfxMessageBox(AfxLoadString(stringId), type, helpId);
}

const char* AfxLoadString(UINT stringId)
{
   switch (stringId)
   {
   case 103:
      return "Windows sockets initialization failed.";
   default:
      // Unknown ids give an empty text, never null.
      return "";
   }
}
