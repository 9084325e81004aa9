/*
 * Runs a derived class's Run() on a native thread and reports platform errors as exceptions.
 * m_thread is the only state: Start requires it to be empty and fills it, and the waits depend on
 * it.
 */
#include <Win32/Thread.h>

#include <Win32/Event.h>
#include <Win32/Exception.h>

#include <Platform/System/Error.h>

namespace Velmora::Win32
{

CThread::CThread() = default;

CThread::~CThread() = default;

void CThread::Start()
{
   if (m_thread)
   {
      throw CException(L"CThread::Start()",
                       L"Thread already running - you can only call Start() once!");
   }
   // The lambda holds a bare pointer to this object, and Run() is virtual, so the derived part
   // must stay alive until Run() returns.
   if (const std::uint32_t error = m_thread.Start([this] { return ThreadFunction(this); });
       error != 0)
   {
      throw CWin32Exception(L"CThread::Start() - _beginthreadex", error);
   }
}

void CThread::Wait() const
{
   if (!Wait(kInfinite))
   {
      throw CException(L"CThread::Wait()", L"Unexpected timeout on infinite wait");
   }
}

bool CThread::Wait(std::uint32_t milliseconds) const
{
   // The platform wait takes -1 for no limit, so kInfinite is mapped and other values are widened
   // unchanged.
   const std::int64_t timeout =
       milliseconds == kInfinite ? -1 : static_cast<std::int64_t>(milliseconds);
   const std::uint32_t result = m_thread.Wait(timeout);
   if (result == Platform::kWAIT_OBJECT_0)
   {
      return true;
   }
   if (result == Platform::kWAIT_TIMEOUT)
   {
      return false;
   }
   // The wait result only says that it failed; the reason comes from the last error, read before
   // another call can replace it.
   throw CWin32Exception(L"CThread::Wait() - WaitForSingleObject", Platform::GetLastError());
}

void CThread::Terminate(std::uint32_t /*exitCode*/)
{
   if (const std::uint32_t error = m_thread.Abandon(); error != 0)
   {
      throw CWin32Exception(L"CThread::Terminate() - TerminateThread", error);
   }
}

int CThread::ThreadFunction(void* object)
{
   if (object == nullptr)
   {
      return 0;
   }
   try
   {
      return static_cast<CThread*>(object)->Run();
   }
   catch (...)
   {
      // No exception ends the process from a thread body.
      return 0;
   }
}

} // namespace Velmora::Win32
