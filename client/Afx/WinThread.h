#pragma once

// User-interface threads: a thread with its own message queue and Qt event
// loop, created from its run-time class, optionally suspended. The thread
// object deletes itself on its own thread when the thread ends (auto-delete);
// a CThreadHandle shared with the creator stays valid for waiting and posting.

#include <client/Afx/Types.h>
#include <client/Afx/Window.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class CWinThread;
class CWnd;
class CMessageQueue;

struct CRuntimeClass
{
   const char* m_lpszClassName;
   CWinThread* (*m_pfnCreateObject)();
};

#define DECLARE_DYNCREATE(class_name)                                                              \
public:                                                                                            \
   static const CRuntimeClass class##class_name;                                                   \
   static CWinThread* CreateObject();

#define IMPLEMENT_DYNCREATE(class_name)                                                            \
   CWinThread* class_name::CreateObject()                                                          \
   {                                                                                               \
      return new class_name; /* NOLINT(bugprone-macro-parentheses): a class name */                \
   }                                                                                               \
   const CRuntimeClass class_name::class##class_name = {#class_name, &class_name::CreateObject};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

// What outlives the thread object: the thread's queue and its end.
class CThreadHandle
{
public:
   CThreadHandle();
   ~CThreadHandle();
   CThreadHandle(const CThreadHandle&) = delete;
   CThreadHandle& operator=(const CThreadHandle&) = delete;

   // Any thread. False once the thread has ended (the message is not taken).
   BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

   // Any thread but the thread itself: blocks until the thread has ended,
   // without time limit. Returns at once for a thread that never started.
   void Wait();

   // Any thread: the thread has ended (or was never started).
   bool HasEnded();

private:
   friend class CWinThread;
   void MarkEnded();

   std::shared_ptr<CMessageQueue> m_queue;
   bool m_created = false;
   // A plain thread rather than a QThread: its join is visible to
   // ThreadSanitizer; Qt adopts it and gives it an event loop.
   std::thread m_thread;
   bool m_started = false;
   std::mutex m_lock;
   std::condition_variable m_endedChanged;
   bool m_ended = false;
};

class CWinThread
{
public:
   CWinThread();
   virtual ~CWinThread();
   CWinThread(const CWinThread&) = delete;
   CWinThread& operator=(const CWinThread&) = delete;

   // Creating thread, once. With CREATE_SUSPENDED the thread runs only after
   // ResumeThread, so the creator may set it up first.
   BOOL CreateThread(DWORD flags = 0);
   // Creating thread. Starts a suspended thread; afterwards the object
   // belongs to the thread (which deletes it when it ends).
   DWORD ResumeThread();

   // Any thread, while the object exists (afterwards use the handle).
   BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);
   std::shared_ptr<CThreadHandle> GetThreadHandle() const { return m_handle; }

   // The thread's main window: its own if set, else the application's.
   CWnd* GetMainWnd();

   // Hooks, all called on the thread itself.
   virtual BOOL InitInstance();
   virtual int ExitInstance();
   // Every message posted to the thread; TRUE means handled.
   virtual BOOL PreTranslateMessage(MSG* message);
   // A message still queued when the thread ends: free what lParam owns.
   virtual void DiscardMessage(const MSG& message);

   CWnd* m_pMainWnd = nullptr;
   BOOL m_bAutoDelete = TRUE;

private:
   void Run();

   std::shared_ptr<CThreadHandle> m_handle;
};

// Creates a thread object from its run-time class and its thread.
CWinThread* AfxBeginThread(const CRuntimeClass* runtimeClass, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD flags = 0, void* security = nullptr);

// The calling thread's thread object, or the application's on its main thread.
CWinThread* AfxGetThread();

// Calling thread: ends its message loop once the messages queued so far ran.
void PostQuitMessage(int exitCode);

// Main thread: joins every thread object's thread that has ended; with
// `all`, first waits for the ones still running. Called by the application
// at its end and by AfxBeginThread to reclaim finished threads.
void AfxReapThreads(bool all);
