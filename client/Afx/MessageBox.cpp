#include <client/Afx/MessageBox.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <memory>
#include <mutex>

namespace
{

std::mutex g_handlerLock;
std::shared_ptr<MessageBoxHandler> g_handler;

int ShowOnGuiThread(const std::string& text, const std::string& caption, UINT type)
{
   QMessageBox box(type & MB_ICONINFORMATION ? QMessageBox::Information : QMessageBox::NoIcon,
                   QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
   box.exec();
   return IDOK;
}

int DefaultPresentation(const std::string& text, const std::string& caption, UINT type)
{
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
   int result = IDOK;
   QMetaObject::invokeMethod(
       app, [&] { result = ShowOnGuiThread(text, caption, type); }, Qt::BlockingQueuedConnection);
   return result;
}

} // namespace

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
      return "";
   }
}
