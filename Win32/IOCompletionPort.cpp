/*
 * Wraps a Platform::CompletionQueue in the calling style of a Win32 completion port, turning the
 * queue's error codes into exceptions or returned errors. Packets enter through the two post
 * methods or from sockets tied by AssociateDevice, and leave through the GetStatus overloads.
 * Those overloads share Dequeue and differ only in how long they wait and how they report a
 * failure. The queue is the only state, so nothing is remembered between calls.
 */
#include <Win32/IOCompletionPort.h>

#include <Win32/Exception.h>

#include <Platform/System/Error.h>

namespace Velmora::Win32
{

namespace
{

constexpr wchar_t kGetStatusWhere[] = L"CIOCompletionPort::GetStatus() - GetQueuedCompletionStatus";

// One dequeue. False with error kWAIT_TIMEOUT and a null overlapped when the
// time ran out; false with the operation's error and all three values filled
// for a packet of a failed operation.
bool Dequeue(Platform::CompletionQueue& queue, std::uintptr_t& completionKey,
             std::uint32_t& numBytes, void*& overlapped, std::int64_t timeoutMs,
             std::uint32_t& error)
{
   Platform::CompletionPacket packet;
   if (!queue.Get(packet, timeoutMs))
   {
      // Key and byte count keep the caller's old values here; only the null overlapped tells a
      // caller that no packet was taken.
      overlapped = nullptr;
      error = Platform::kWAIT_TIMEOUT;
      return false;
   }
   completionKey = packet.key;
   numBytes = packet.bytes;
   overlapped = packet.overlapped;
   error = packet.error;
   return packet.error == 0;
}

// 0xFFFFFFFF becomes -1, the queue's "no limit". Widening to 64 bits keeps other large values
// positive: 0xFFFFFFFE waits 4294967294 ms, and 0 only polls.
std::int64_t ToTimeout(std::uint32_t milliseconds)
{
   return milliseconds == 0xFFFFFFFF ? -1 : static_cast<std::int64_t>(milliseconds);
}

} // namespace

CIOCompletionPort::CIOCompletionPort(std::uint32_t maxConcurrentThreads)
    : m_queue(maxConcurrentThreads)
{
}

CIOCompletionPort::~CIOCompletionPort() = default;

void CIOCompletionPort::AssociateDevice(int device, std::uintptr_t completionKey)
{
   if (const std::uint32_t error = Platform::AssociateSocket(m_queue, device, completionKey);
       error != 0)
   {
      throw CWin32Exception(L"CIOCompletionPort::AssociateDevice() - CreateIoCompletionPort",
                            error);
   }
}

void CIOCompletionPort::PostStatus(std::uintptr_t completionKey, std::uint32_t numBytes,
                                   void* overlapped)
{
   // Drops the hand-over result. Both methods throw under the name PostStatus, since the throw
   // sits in the shared one.
   PostStatusToWaiter(completionKey, numBytes, overlapped);
}

bool CIOCompletionPort::PostStatusToWaiter(std::uintptr_t completionKey, std::uint32_t numBytes,
                                           void* overlapped)
{
   Platform::CompletionPacket packet;
   packet.key = completionKey;
   packet.bytes = numBytes;
   packet.overlapped = overlapped;
   bool handedOver = false;
   if (const std::uint32_t error = m_queue.Post(packet, handedOver); error != 0)
   {
      throw CWin32Exception(L"CIOCompletionPort::PostStatus() - PostQueuedCompletionStatus", error);
   }
   return handedOver;
}

void CIOCompletionPort::GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes,
                                  void*& overlapped)
{
   std::uint32_t error = 0;
   // When this throws for a failed operation, its packet has already left the queue and the out
   // arguments are filled, so the caller can still release what overlapped refers to.
   if (!Dequeue(m_queue, completionKey, numBytes, overlapped, -1, error))
   {
      throw CWin32Exception(kGetStatusWhere, error);
   }
}

bool CIOCompletionPort::GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes,
                                  void*& overlapped, std::uint32_t milliseconds)
{
   std::uint32_t error = 0;
   if (Dequeue(m_queue, completionKey, numBytes, overlapped, ToTimeout(milliseconds), error))
   {
      return true;
   }
   // Running out of time is an ordinary outcome in this form, so it is separated from the other
   // errors before the throw.
   if (error == Platform::kWAIT_TIMEOUT)
   {
      return false;
   }
   throw CWin32Exception(kGetStatusWhere, error);
}

bool CIOCompletionPort::GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes,
                                  void*& overlapped, std::uint32_t& lastError,
                                  std::uint32_t milliseconds)
{
   std::uint32_t error = 0;
   if (Dequeue(m_queue, completionKey, numBytes, overlapped, ToTimeout(milliseconds), error))
   {
      return true;
   }
   // Written only on failure; after a success lastError still holds the caller's earlier value.
   lastError = error;
   return false;
}

bool CIOCompletionPort::GetStatus(std::uintptr_t& completionKey, std::uint32_t& numBytes,
                                  void*& overlapped, std::uint32_t* lastError)
{
   std::uint32_t error = 0;
   if (Dequeue(m_queue, completionKey, numBytes, overlapped, -1, error))
   {
      return true;
   }
   // With a null lastError the error code is lost, but overlapped still shows whether a packet was
   // dequeued.
   if (lastError != nullptr)
   {
      *lastError = error;
   }
   return false;
}

} // namespace Velmora::Win32
