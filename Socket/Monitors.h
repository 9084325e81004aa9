#pragma once

// Monitors: the buffer and socket allocators and the I/O worker pool with every hook
// written to the diagnostic trace, one line per event. Each takes a final
// flag; with it false the monitor is silent, except that an I/O worker ended
// by an exception is always reported. The lines name only the event; the
// trace's own thread-id prefix tells where it happened.

#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/IOPool.h>

#include <cstdint>
#include <string>

namespace Velmora::Socket
{

// Hooks run on the thread of the allocator operation with no allocator lock
// held; the trace serialises the lines, and the lines of one thread appear in
// the order of its operations.
class CDebugBufferAllocator : public CBufferAllocator
{
public:
   // Any thread.
   CDebugBufferAllocator(std::uint32_t bufferSize, std::uint32_t maxFreeBuffers, bool traceEvents);

   // Buffers still held are destroyed by the base, untraced.
   ~CDebugBufferAllocator() override;

private:
   // The thread of the allocator operation, no allocator lock held.
   void OnBufferCreated() override;
   void OnBufferAllocated() override;
   void OnBufferReleased() override;
   void OnBufferDestroyed() override;

   const bool m_traceEvents;
};

// Hooks run on the thread of the allocator operation (see
// CAsyncSocketAllocator for the one case with its lock held).
class CDebugAsyncSocketAllocator : public CAsyncSocketAllocator
{
public:
   // Start-up thread.
   CDebugAsyncSocketAllocator(Win32::ISharedCriticalSection& lockPool, std::uint32_t maxFreeSockets,
                              std::uint32_t baseSlots, bool useSequencing, bool traceEvents);

private:
   // The thread of the allocator operation.
   void OnSocketCreated() override;
   void OnSocketDestroyed() override;

   const bool m_traceEvents;
};

class CDebugIOPool : public CIOPool
{
public:
   // Any thread.
   CDebugIOPool(std::uint32_t threadCount, bool traceEvents);

   // Call Stop before destroying a started pool, so that no worker raises a
   // hook of this part while it is being destroyed.
   ~CDebugIOPool() override;

private:
   // A worker, no lock held; traced whatever the flag.
   void OnError(const std::wstring& message) override;
   // The thread calling Start, no lock held.
   void OnThreadCreated() override;
   // A worker, no lock held.
   void OnThreadBeginProcessing() override;
   // A worker, no lock held.
   void OnThreadEndProcessing() override;
   // The thread calling Stop, no lock held.
   void OnThreadDestroyed() override;

   const bool m_traceEvents;
};

} // namespace Velmora::Socket
