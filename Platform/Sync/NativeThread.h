#pragma once

// A handle to a thread of this process (pthreads).
//
// Threads run detached; a shared control block, kept alive by both the thread
// and its handle, carries the "ended" event and the exit code, so a handle may
// be destroyed (even by the thread itself) at any time without waiting for or
// stopping the thread.

#include <cstdint>
#include <functional>
#include <memory>

namespace Velmora::Platform
{

// Any thread: the kernel thread id of the calling thread (gettid()).
std::uint32_t CurrentThreadId() noexcept;

// Registers a function that every thread started through NativeThread runs as the last step of
// its body, before its end is signalled: a library's per-thread clean-up (its thread-local
// state would otherwise be freed only after waiters have seen the thread end, which may be
// after the process has begun to exit). At most eight hooks; a hook registered twice runs
// once. Any thread; hooks stay registered for the life of the process.
void AddThreadExitHook(void (*hook)()) noexcept;

class NativeThread
{
public:
   // An empty handle.
   NativeThread() noexcept;

   // Any thread: forgets the thread, which runs on by itself.
   ~NativeThread();

   NativeThread(const NativeThread&) = delete;
   NativeThread& operator=(const NativeThread&) = delete;
   NativeThread(NativeThread&& other) noexcept;
   NativeThread& operator=(NativeThread&& other) noexcept;

   // The handle's owner, on an empty handle: starts `body` on a new thread
   // (default stack size) whose exit code is body's result. Returns 0, or the
   // error number of the failed creation (the handle stays empty).
   std::uint32_t Start(std::function<int()> body);

   // Any thread: another handle to the same thread (an empty one for an empty
   // handle), with which the thread can be waited for once this one, or the
   // object around it, is gone.
   NativeThread Duplicate() const noexcept;

   // Any thread: true if the handle holds a thread (running or ended).
   explicit operator bool() const noexcept { return m_control != nullptr; }

   // Any thread: waits up to timeoutMs (negative: no limit) for the thread to
   // end. kWAIT_OBJECT_0 if it has ended, kWAIT_TIMEOUT, or kWAIT_FAILED with
   // the last error EINVAL on an empty handle.
   std::uint32_t Wait(std::int64_t timeoutMs) const noexcept;

   // Any thread, once Wait reported the end: the body's result.
   int ExitCode() const noexcept;

   // Any thread: the thread's kernel id (0 on an empty handle, and until the
   // new thread has begun to run).
   std::uint32_t Id() const noexcept;

   // The handle's owner: abandons the thread and empties the handle, so that
   // Start may be called again. POSIX has no safe forced termination: the
   // thread is not stopped, it runs on until its body returns, keeping its own
   // share of the control block. Callers that need it to touch nothing more
   // must arrange that themselves. Returns 0, or EINVAL on an empty handle.
   std::uint32_t Abandon() noexcept;

   struct Control;

private:
   std::shared_ptr<Control> m_control;
};

} // namespace Velmora::Platform
