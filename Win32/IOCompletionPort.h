#pragma once

// A completion port: a queue of (key, bytes, overlapped) packets that sockets
// complete into and threads take work from (see Platform/IO/CompletionQueue.h).

#include <Platform/IO/CompletionQueue.h>

#include <concepts>
#include <cstdint>

namespace Velmora::Win32
{

class CIOCompletionPort
{
public:
   // Any thread: a port tied to no device yet, that lets at most
   // `maxConcurrentThreads` threads (0: one per processor) run its packets at
   // once; a thread that sleeps in a platform wait meanwhile does not count.
   explicit CIOCompletionPort(std::uint32_t maxConcurrentThreads);

   // Once no thread uses the port.
   ~CIOCompletionPort();

   CIOCompletionPort(const CIOCompletionPort&) = delete;
   CIOCompletionPort& operator=(const CIOCompletionPort&) = delete;

   // Any thread: ties socket `device` to this port; its overlapped operations
   // complete here with `completionKey`. Throws CWin32Exception
   // "CIOCompletionPort::AssociateDevice() - CreateIoCompletionPort".
   void AssociateDevice(int device, std::uintptr_t completionKey);

   // Any thread: queues one packet with exactly these values. Throws
   // CWin32Exception "CIOCompletionPort::PostStatus() -
   // PostQueuedCompletionStatus".
   void PostStatus(std::uintptr_t completionKey, std::uint32_t numBytes = 0,
                   void* overlapped = nullptr);

   // Any thread: PostStatus that returns true when the packet went straight to a thread
   // blocked in GetStatus (which now holds it), false when it was queued. Throws as
   // PostStatus.
   bool PostStatusToWaiter(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped);

   // Any thread; every form dequeues one packet into the out arguments. A
   // packet of a failed operation fills all three and counts as a failure
   // with the operation's error.
   //
   // Form 1: no time limit; throws CWin32Exception
   // "CIOCompletionPort::GetStatus() - GetQueuedCompletionStatus" on any
   // failure, including a packet of a failed operation.
   void GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes, void*& overlapped);

   // Form 2: true with a packet, false when the time ran out (258,
   // WAIT_TIMEOUT); throws as form 1 on any other failure.
   bool GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes, void*& overlapped,
                  std::uint32_t milliseconds);

   // Form 2 for any integer time limit, so that a literal 0 means "no wait"
   // and is not taken for a null lastError of form 4.
   template <std::integral T>
   bool GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes, void*& overlapped,
                  T milliseconds)
   {
      return GetStatus(completionKey, numBytes, overlapped,
                       static_cast<std::uint32_t>(milliseconds));
   }

   // Form 3: never throws; false on failure (258 on time-out), the error always
   // stored into lastError. False with a non-null overlapped: the operation
   // failed; with a null one: the wait itself failed.
   bool GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes, void*& overlapped,
                  std::uint32_t& lastError, std::uint32_t milliseconds);

   // Form 4: no time limit; never throws; false on failure, the error stored
   // only if lastError is not null. Overlapped as in form 3.
   bool GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes, void*& overlapped,
                  std::uint32_t* lastError);

   // Any thread: the queue underneath, for the socket layer.
   Platform::CompletionQueue& Queue() { return m_queue; }

private:
   Platform::CompletionQueue m_queue;
};

} // namespace Velmora::Win32
