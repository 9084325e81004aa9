/*
 * Writes trace lines from the hooks that the base allocators and worker pool raise as they work,
 * gated by a flag fixed at construction. The bases decide when a hook runs; nothing here alters
 * buffers, sockets or packets. In the pool, Start raises the creation hook, a worker raises the
 * begin and end hooks around a handler call, and Stop raises the destruction hook after waiting
 * for the worker.
 */
#include <Socket/Monitors.h>

#include <Win32/Exception.h>

namespace Velmora::Socket
{

using Win32::Output;

CDebugBufferAllocator::CDebugBufferAllocator(std::uint32_t bufferSize, std::uint32_t maxFreeBuffers,
                                             bool traceEvents)
    : CBufferAllocator(bufferSize, maxFreeBuffers), m_traceEvents(traceEvents)
{
}

// By the time the base destructor runs, virtual calls no longer reach the overrides here.
CDebugBufferAllocator::~CDebugBufferAllocator() = default;

void CDebugBufferAllocator::OnBufferCreated()
{
   if (m_traceEvents)
   {
      Output(L"OnBufferCreated");
   }
}

void CDebugBufferAllocator::OnBufferAllocated()
{
   if (m_traceEvents)
   {
      Output(L"OnBufferAllocated");
   }
}

void CDebugBufferAllocator::OnBufferReleased()
{
   if (m_traceEvents)
   {
      Output(L"OnBufferReleased");
   }
}

void CDebugBufferAllocator::OnBufferDestroyed()
{
   if (m_traceEvents)
   {
      Output(L"OnBufferDestroyed");
   }
}

CDebugAsyncSocketAllocator::CDebugAsyncSocketAllocator(Win32::ISharedCriticalSection& lockPool,
                                                       std::uint32_t maxFreeSockets,
                                                       std::uint32_t baseSlots, bool useSequencing,
                                                       bool traceEvents)
    : CAsyncSocketAllocator(lockPool, maxFreeSockets, baseSlots, useSequencing),
      m_traceEvents(traceEvents)
{
}

void CDebugAsyncSocketAllocator::OnSocketCreated()
{
   if (m_traceEvents)
   {
      Output(L"OnSocketCreated");
   }
}

void CDebugAsyncSocketAllocator::OnSocketDestroyed()
{
   if (m_traceEvents)
   {
      Output(L"OnSocketDestroyed");
   }
}

// The base constructor starts no worker, so the flag is set before any pool hook reads it.
CDebugIOPool::CDebugIOPool(std::uint32_t threadCount, bool traceEvents)
    : CIOPool(threadCount), m_traceEvents(traceEvents)
{
}

CDebugIOPool::~CDebugIOPool() = default;

// Raised once the worker has left its loop, so at most once per worker.
void CDebugIOPool::OnError(const std::wstring& message)
{
   Output(L"OnError - " + message);
}

void CDebugIOPool::OnThreadCreated()
{
   if (m_traceEvents)
   {
      Output(L"OnThreadCreated");
   }
}

// A stop packet ends the loop before this hook, so it leaves no line.
void CDebugIOPool::OnThreadBeginProcessing()
{
   if (m_traceEvents)
   {
      Output(L"OnThreadBeginProcessing");
   }
}

// Skipped when the handler throws; the begin line is then followed by that worker's OnError line.
void CDebugIOPool::OnThreadEndProcessing()
{
   if (m_traceEvents)
   {
      Output(L"OnThreadEndProcessing");
   }
}

// Also raised from Start when a worker's thread cannot be started, since its object is deleted
// there.
void CDebugIOPool::OnThreadDestroyed()
{
   if (m_traceEvents)
   {
      Output(L"OnThreadDestroyed");
   }
}

} // namespace Velmora::Socket
