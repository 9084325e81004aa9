/*
 * Keeps pending socket operations in per-descriptor records and carries them out with non-blocking
 * calls. A record is found by descriptor number without a lock; its operations wait in one queue
 * per direction. RunReceives and RunSends try the front operation, post a packet when it is done
 * and stop at the first that has to wait, so a later run resumes there. Both directions share the
 * connection error in the record, which makes operations after a broken connection fail without
 * another system call.
 */
#include <Platform/IO/SocketTable.h>

#include <Platform/IO/CompletionQueue.h>
#include <Platform/IO/SocketCalls.h>
#include <Platform/System/Error.h>

#include <cerrno>
#include <stdexcept>

#include <sys/socket.h>

namespace Velmora::Platform
{

void OperationQueue::Push(Overlapped& overlapped)
{
   overlapped.next = nullptr;
   // A null tail is the test for an empty queue, so Pop and TakeAll have to clear it along with
   // the head.
   if (m_tail == nullptr)
   {
      m_head = &overlapped;
   }
   else
   {
      m_tail->next = &overlapped;
   }
   m_tail = &overlapped;
}

Overlapped* OperationQueue::Pop()
{
   Overlapped* front = m_head;
   if (front != nullptr)
   {
      m_head = front->next;
      if (m_head == nullptr)
      {
         m_tail = nullptr;
      }
      front->next = nullptr;
   }
   return front;
}

OperationQueue OperationQueue::TakeAll()
{
   // Copies just the two end pointers; the links stay in the operations, so this queue must let go
   // of them before either is used again.
   OperationQueue taken = *this;
   m_head = nullptr;
   m_tail = nullptr;
   return taken;
}

SocketRecord* SocketTable::Find(int fd) const noexcept
{
   if (fd < 0 || (fd >> kChunkBits) >= kChunkCount)
   {
      return nullptr;
   }
   // With 1024 records to a chunk, fd 2500 is in chunk 2 at index 452. The acquire pairs with the
   // release store in FindOrCreate, so a chunk that is seen is fully constructed.
   SocketRecord* chunk = m_chunks[fd >> kChunkBits].load(std::memory_order_acquire);
   return chunk == nullptr ? nullptr : &chunk[fd & (kChunkSize - 1)];
}

SocketRecord& SocketTable::FindOrCreate(int fd)
{
   if (fd < 0 || (fd >> kChunkBits) >= kChunkCount)
   {
      throw std::out_of_range("socket number beyond the socket table");
   }
   std::atomic<SocketRecord*>& slot = m_chunks[fd >> kChunkBits];
   SocketRecord* chunk = slot.load(std::memory_order_acquire);
   if (chunk == nullptr)
   {
      std::lock_guard<std::mutex> guard(m_grow);
      // Another thread may have made the chunk while this one waited for the lock; without a
      // second look its records would be replaced while in use.
      chunk = slot.load(std::memory_order_acquire);
      if (chunk == nullptr)
      {
         chunk = new SocketRecord[kChunkSize];
         slot.store(chunk, std::memory_order_release);
      }
   }
   return chunk[fd & (kChunkSize - 1)];
}

SocketTable& GetSocketTable()
{
   static SocketTable* const table = new SocketTable;
   return *table;
}

namespace
{

// Keeps an error that breaks the connection for the operations after this one.
Attempt Failed(SocketRecord& record, std::uint32_t bytes, int error)
{
   const std::uint32_t winsockError = WinsockErrorFromErrno(error);
   // Other errors end just the operation that met them, and the next one makes its own call.
   if (winsockError == kWSAECONNRESET || winsockError == kWSAECONNABORTED ||
       winsockError == kWSAETIMEDOUT)
   {
      record.connectionError.store(winsockError, std::memory_order_relaxed);
   }
   return Attempt{true, bytes, winsockError};
}

} // namespace

Attempt TryReceive(int fd, SocketRecord& record, Overlapped& overlapped)
{
   if (const std::uint32_t broken = record.connectionError.load(std::memory_order_relaxed);
       broken != 0)
   {
      return Attempt{true, 0, broken};
   }
   if (!record.mayBeReadable.load(std::memory_order_acquire) &&
       !record.readEnded.load(std::memory_order_acquire))
   {
      // Nothing has come since a call found the socket drained: the next readable event runs
      // this receive.
      return Attempt{};
   }
   const SocketCalls& calls = GetSocketCalls();
   for (;;)
   {
      // Cleared before the call, so that an event for bytes that arrive meanwhile sets it.
      record.mayBeReadable.store(false, std::memory_order_seq_cst);
      long result = 0;
      if (overlapped.length == 0)
      {
         // A zero-byte receive waits for readability and consumes nothing: data, the end of
         // the stream and a pending error all count as readable.
         char probe = 0;
         // Asks for one byte because a call of length 0 on a stream would return at once even with
         // nothing to read.
         result = calls.recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
         if (result >= 0)
         {
            // The peeked byte is still queued, so the next receive must not take the socket for
            // drained.
            record.mayBeReadable.store(true, std::memory_order_relaxed);
            return Attempt{true, 0, 0};
         }
      }
      else
      {
         result = calls.recv(fd, overlapped.data, overlapped.length, MSG_DONTWAIT);
         if (result >= 0)
         {
            // A short read emptied the receive queue; a full one may have left more, and the
            // end of the stream reads again.
            if (result == 0 || static_cast<std::uint32_t>(result) == overlapped.length)
            {
               // For a length of 4096, results of 4096 and 0 set the flag; 1000 leaves it clear,
               // unless an event set it during the call.
               record.mayBeReadable.store(true, std::memory_order_relaxed);
            }
            overlapped.transferred = static_cast<std::uint32_t>(result);
            return Attempt{true, overlapped.transferred, 0};
         }
      }
      if (errno == EINTR)
      {
         continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK)
      {
         return Attempt{};
      }
      return Failed(record, 0, errno);
   }
}

Attempt TrySend(int fd, SocketRecord& record, Overlapped& overlapped)
{
   if (const std::uint32_t broken = record.connectionError.load(std::memory_order_relaxed);
       broken != 0)
   {
      // Bytes sent by earlier attempts are still reported along with the error.
      return Attempt{true, overlapped.transferred, broken};
   }
   const SocketCalls& calls = GetSocketCalls();
   // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE result instead of a SIGPIPE,
   // which by default ends the process.
   const int flags = MSG_NOSIGNAL | MSG_DONTWAIT |
                     ((overlapped.flags & Overlapped::kMoreFollows) != 0 ? MSG_MORE : 0);
   // Progress is kept in the operation itself: if 6000 of 10000 bytes go out before the socket is
   // full, the next attempt sends 4000 from offset 6000. A length of 0 completes without a call.
   while (overlapped.transferred < overlapped.length)
   {
      const long result = calls.send(fd, overlapped.data + overlapped.transferred,
                                     overlapped.length - overlapped.transferred, flags);
      if (result >= 0)
      {
         overlapped.transferred += static_cast<std::uint32_t>(result);
         continue;
      }
      if (errno == EINTR)
      {
         continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK)
      {
         return Attempt{};
      }
      return Failed(record, overlapped.transferred, errno);
   }
   return Attempt{true, overlapped.transferred, 0};
}

namespace
{

// An operation that has to wait stays at the front and holds back those behind it, which keeps the
// stream's bytes in posting order. If the first of three receives meets a reset, the other two
// fail from the stored error in the same run.
template <Attempt (*Try)(int, SocketRecord&, Overlapped&)>
void Run(int fd, SocketRecord& record, OperationQueue& pending)
{
   while (Overlapped* overlapped = pending.Front())
   {
      const Attempt attempt = Try(fd, record, *overlapped);
      if (!attempt.done)
      {
         return;
      }
      // Pop writes to the operation's link, so it has to come before Post, after which a consumer
      // may already own the operation.
      pending.Pop();
      record.queue->Post(CompletionPacket{record.key, attempt.bytes, overlapped, attempt.error});
   }
}

} // namespace

void RunReceives(int fd, SocketRecord& record)
{
   Run<&TryReceive>(fd, record, record.receives);
}

void RunSends(int fd, SocketRecord& record)
{
   Run<&TrySend>(fd, record, record.sends);
}

} // namespace Velmora::Platform
