#pragma once

// The application object: the main thread's CWinThread, holding the main
// window that other threads post to.

#include <client/Afx/WinThread.h>

class CWinApp : public CWinThread
{
public:
   // Main thread, before any other thread object exists; one per process.
   CWinApp();
   ~CWinApp() override;

   // Main thread: builds the application's window (or dialog) and runs it.
   BOOL InitInstance() override;

   // Any thread, once the main window is set on the main thread before the
   // threads that read it start.
   CWnd* GetMainWnd() { return m_pMainWnd; }
};

// The process's application object, or null.
CWinApp* AfxGetApp();

// Socket services are always there on this platform; TRUE.
BOOL AfxSocketInit(void* data = nullptr);

// Dialog controls need nothing extra here.
inline void AfxEnableControlContainer() {}

// Main thread: runs the application: InitInstance, then ExitInstance, then
// joins the threads that are still running. Returns the exit code.
int AfxWinMain();
