#include <Platform/Sync/NativeThread.h>

#include <Platform/Sync/FutexEvent.h>
#include <Platform/System/Error.h>

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace Velmora::Platform
{

struct NativeThread::Control
{
   std::function<int()> body;
   FutexEvent ended;
   std::atomic<int> exitCode{0};
   std::atomic<std::uint32_t> id{0};
};

namespace
{

constexpr std::size_t kMaxExitHooks = 8;
std::atomic<void (*)()> s_exitHooks[kMaxExitHooks];

void RunExitHooks() noexcept
{
   for (auto& slot : s_exitHooks)
   {
      if (void (*hook)() = slot.load(std::memory_order_acquire))
      {
         hook();
      }
   }
}

void* Entry(void* argument)
{
   // The thread's own share of the control block, given up as its last act.
   std::shared_ptr<NativeThread::Control> control(
       std::move(*static_cast<std::shared_ptr<NativeThread::Control>*>(argument)));
   delete static_cast<std::shared_ptr<NativeThread::Control>*>(argument);

   control->id.store(CurrentThreadId(), std::memory_order_relaxed);
   int exitCode = 0;
   try
   {
      exitCode = control->body();
   }
   catch (...)
   {
      // Nothing leaves a thread body; the exit code stays 0.
   }
   // Objects the body captured are released here, on its own thread.
   control->body = nullptr;
   RunExitHooks();
   control->exitCode.store(exitCode, std::memory_order_relaxed);
   control->ended.Set();
   return nullptr;
}

} // namespace

void AddThreadExitHook(void (*hook)()) noexcept
{
   for (auto& slot : s_exitHooks)
   {
      void (*expected)() = nullptr;
      if (slot.compare_exchange_strong(expected, hook, std::memory_order_acq_rel) ||
          expected == hook)
      {
         return;
      }
   }
}

std::uint32_t CurrentThreadId() noexcept
{
   return static_cast<std::uint32_t>(gettid());
}

NativeThread::NativeThread() noexcept = default;

NativeThread::~NativeThread() = default;

NativeThread::NativeThread(NativeThread&& other) noexcept = default;

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept = default;

std::uint32_t NativeThread::Start(std::function<int()> body)
{
   if (m_control)
   {
      return EBUSY;
   }
   auto control = std::make_shared<Control>();
   control->body = std::move(body);

   pthread_attr_t attributes;
   int error = pthread_attr_init(&attributes);
   if (error != 0)
   {
      return static_cast<std::uint32_t>(error);
   }
   // Detached: nobody joins; the end is seen through the control block.
   pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
   auto* argument = new std::shared_ptr<Control>(control);
   // The handle is filled in first: once the thread runs it may destroy the
   // handle (and the object around it), so nothing here touches *this after
   // a successful creation.
   m_control = std::move(control);
   pthread_t thread;
   error = pthread_create(&thread, &attributes, Entry, argument);
   pthread_attr_destroy(&attributes);
   if (error != 0)
   {
      m_control.reset();
      delete argument;
      return static_cast<std::uint32_t>(error);
   }
   return 0;
}

NativeThread NativeThread::Duplicate() const noexcept
{
   NativeThread other;
   other.m_control = m_control;
   return other;
}

std::uint32_t NativeThread::Wait(std::int64_t timeoutMs) const noexcept
{
   if (!m_control)
   {
      SetLastError(EINVAL);
      return kWAIT_FAILED;
   }
   return m_control->ended.Wait(timeoutMs);
}

int NativeThread::ExitCode() const noexcept
{
   return m_control ? m_control->exitCode.load(std::memory_order_relaxed) : 0;
}

std::uint32_t NativeThread::Id() const noexcept
{
   return m_control ? m_control->id.load(std::memory_order_relaxed) : 0;
}

std::uint32_t NativeThread::Abandon() noexcept
{
   if (!m_control)
   {
      return EINVAL;
   }
   m_control.reset();
   return 0;
}

} // namespace Velmora::Platform
