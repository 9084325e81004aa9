#pragma once

// The base of every thread of the framework: derive, implement Run(), Start().

#include <Platform/Sync/NativeThread.h>

#include <cstdint>

namespace Velmora::Win32
{

class CThread
{
public:
   // No thread runs until Start().
   CThread();

   // Neither stops nor waits for the thread: a derived class must have ended
   // its thread before its own part is destroyed. May run on the thread
   // itself (a thread that deletes its own object as its last act).
   virtual ~CThread();

   CThread(const CThread&) = delete;
   CThread& operator=(const CThread&) = delete;

   // The owner, on an object without a thread: starts a thread running
   // ThreadFunction(this). Throws CException "CThread::Start()" "Thread already
   // running - you can only call Start() once!" if the object holds a thread
   // (running or ended), and CWin32Exception "CThread::Start() -
   // _beginthreadex" if it cannot be created (the object then holds none).
   void Start();

   // Any thread: waits without time limit for the thread to end.
   void Wait() const;

   // Any thread: waits up to `milliseconds` (0xFFFFFFFF: no limit); true if the
   // thread has ended. Throws CWin32Exception "CThread::Wait() -
   // WaitForSingleObject" if the object holds no thread.
   bool Wait(std::uint32_t milliseconds) const;

   // The owner: gives up the thread at once, so that the object holds none and
   // Start may be called again. Linux cannot stop a thread safely: the thread
   // is abandoned, not stopped, and runs on until Run() returns (its exit code
   // is then ignored). Throws CWin32Exception "CThread::Terminate() -
   // TerminateThread" if the object holds no thread.
   void Terminate(std::uint32_t exitCode = 0);

   // Any thread: the thread (an empty handle before Start and after
   // Terminate).
   const Platform::NativeThread& GetHandle() const { return m_thread; }

   // The thread body's entry point: Run() on `object` (if not null), its
   // result the exit code; an exception escaping Run() is swallowed and the
   // exit code is then 0.
   static int ThreadFunction(void* object);

private:
   // Runs on the new thread; its result is the exit code.
   virtual int Run() = 0;

   Platform::NativeThread m_thread;
};

} // namespace Velmora::Win32
