/*
 * Keeps the application object in g_app and runs it from InitInstance to the joining of its
 * threads.
 */
#include <client/Afx/WinApp.h>

namespace
{
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp()
{
   // Keeps CWinThread::Run from deleting this object.
   m_bAutoDelete = FALSE;
   g_app = this;
}

CWinApp::~CWinApp()
{
   if (g_app == this)
   {
      g_app = nullptr;
   }
}

BOOL CWinApp::InitInstance()
{
   return FALSE;
}

CWinApp* AfxGetApp()
{
   return g_app;
}

BOOL AfxSocketInit(void*)
{
   return TRUE;
}

int AfxWinMain()
{
   CWinApp* app = AfxGetApp();
   if (!app)
   {
      return 1;
   }
   // InitInstance returning FALSE ends the program without a message loop.
   app->InitInstance();
   const int code = app->ExitInstance();
   // Waits without a time limit for threads still running.
   AfxReapThreads(true);
   return code;
}
