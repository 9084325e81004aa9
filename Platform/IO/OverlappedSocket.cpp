#include <Platform/IO/OverlappedSocket.h>

#include <Platform/Files/FileDescriptor.h>
#include <Platform/IO/CompletionQueue.h>
#include <Platform/IO/SocketCalls.h>
#include <Platform/IO/SocketTable.h>
#include <Platform/Sync/Futex.h>
#include <Platform/System/Error.h>

#include <cerrno>
#include <mutex>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace Velmora::Platform
{

namespace
{

// Every connection is registered once, edge-triggered for both directions; the pending
// queues decide what an event means, so no epoll_ctl follows an operation.
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kReadableEvents = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
constexpr std::uint32_t kWritableEvents = EPOLLOUT | EPOLLERR | EPOLLHUP;
// The peer's end of the stream, a hang-up or an error: a receive must try its call again.
constexpr std::uint32_t kEndEvents = EPOLLRDHUP | EPOLLERR | EPOLLHUP;
constexpr std::uint64_t kWakeData = ~std::uint64_t{0};

// Closes through the socket layer's seam, as every socket call goes.
struct SeamClose
{
   void operator()(int fd) const noexcept { GetSocketCalls().close(fd); }
};

std::uint32_t Fail(std::uint32_t error)
{
   SetLastError(error);
   return error;
}

std::uint64_t EventData(int fd, std::uint32_t generation)
{
   return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

// The epoll set of one completion queue. It has no thread of its own: the queue's consumers
// wait on it, several at once, when they find the queue empty. Created on the first association
// with the queue, destroyed first thing in the queue's destructor (by then no socket may be
// associated with it any more, and no consumer waits in it).
class EpollSet final : public CompletionQueue::Attachment
{
public:
   EpollSet() : m_epoll(GetSocketCalls().epollCreate()), m_wake(GetSocketCalls().eventfd())
   {
      if (!m_epoll || !m_wake ||
          GetSocketCalls().epollCtl(m_epoll.get(), EPOLL_CTL_ADD, m_wake.get(), EPOLLIN,
                                    kWakeData) != 0)
      {
         m_error = WinsockErrorFromErrno(errno);
      }
   }

   // The wake descriptor is closed first, then the epoll set (their members' order).
   ~EpollSet() override = default;

   EpollSet(const EpollSet&) = delete;
   EpollSet& operator=(const EpollSet&) = delete;

   // Any thread: 0 if the set works, or the error that stopped it from being built.
   std::uint32_t Error() const { return m_error; }
   int Handle() const { return m_epoll.get(); }

   bool Polls() const override { return m_error == 0; }

   // Several consumers at once: posts a work item for every socket that became ready with
   // operations pending, which the queue keeps for this consumer as far as it can. One wait
   // takes the queue's ReadinessBatch() of sockets at most: the consumer runs them itself, one
   // per Get, and readiness beyond that stays in the set for the other consumers that wait in
   // it, rather than being handed over. The wake-up
   // eventfd is level-triggered, so an interrupt that comes before the wait still ends it; the
   // wait drains it.
   void Poll(CompletionQueue& queue, std::int64_t deadline) override
   {
      int timeoutMs = -1;
      if (deadline != Futex::kNoDeadline)
      {
         const std::int64_t left = deadline - Futex::Now();
         // Rounded up, so that a wait for a time-out does not end just before it.
         timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
      }
      epoll_event events[CompletionQueue::kMaxReadinessBatch];
      const int count = GetSocketCalls().epollWait(
          m_epoll.get(), events, static_cast<int>(queue.ReadinessBatch()), timeoutMs);
      for (int i = 0; i < count; ++i)
      {
         if (events[i].data.u64 == kWakeData)
         {
            eventfd_t value = 0;
            eventfd_read(m_wake.get(), &value);
            continue;
         }
         const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
         const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
         if (const std::uint32_t work = WorkFor(fd, generation, events[i].events); work != 0)
         {
            queue.Post(CompletionPacket{static_cast<std::uintptr_t>(fd), work, this, generation});
         }
      }
   }

   // A consumer: the work item of one ready socket.
   void Run(const CompletionPacket& item) override
   {
      RunReady(static_cast<int>(item.key), item.error, item.bytes);
   }

   // Any thread.
   void Interrupt() override { GetSocketCalls().eventfdWrite(m_wake.get()); }

private:
   // The directions of a ready socket that have operations waiting (or may have: a direction
   // whose lock is busy counts). One that has none is left alone: an operation posted later
   // tries its call at once, so this edge is not needed.
   static std::uint32_t WorkFor(int fd, std::uint32_t generation, std::uint32_t events)
   {
      SocketRecord* record = GetSocketTable().Find(fd);
      if (record == nullptr)
      {
         return 0;
      }
      const auto waiting = [&](RecordLock& lock, const OperationQueue& pending)
      {
         std::unique_lock<RecordLock> guard(lock, std::try_to_lock);
         return !guard.owns_lock() ||
                (record->active && record->generation == generation && !pending.Empty());
      };
      if ((events & kReadableEvents) != 0)
      {
         // Before the look at the pending receives: a receive that finds the flag clear is
         // queued under the lock that the look takes (or finds busy). An event of an earlier
         // use of the number sets them too, which costs one call at most.
         if ((events & kEndEvents) != 0)
         {
            record->readEnded.store(true, std::memory_order_seq_cst);
         }
         record->mayBeReadable.store(true, std::memory_order_seq_cst);
      }
      std::uint32_t work = 0;
      if ((events & kReadableEvents) != 0 && waiting(record->receiveLock, record->receives))
      {
         work |= events & kReadableEvents;
      }
      if ((events & kWritableEvents) != 0 && waiting(record->sendLock, record->sends))
      {
         work |= events & kWritableEvents;
      }
      return work;
   }

   static void RunReady(int fd, std::uint32_t generation, std::uint32_t events)
   {
      SocketRecord* record = GetSocketTable().Find(fd);
      if (record == nullptr)
      {
         return;
      }
      // Each direction under its own lock; an event of an fd number that has been closed
      // (and maybe reused) since it was queued is dropped.
      if ((events & kReadableEvents) != 0)
      {
         std::lock_guard<RecordLock> guard(record->receiveLock);
         if (!record->active || record->generation != generation)
         {
            return;
         }
         RunReceives(fd, *record);
      }
      if ((events & kWritableEvents) != 0)
      {
         std::lock_guard<RecordLock> guard(record->sendLock);
         if (!record->active || record->generation != generation)
         {
            return;
         }
         RunSends(fd, *record);
      }
   }

   BasicFileDescriptor<SeamClose> m_epoll;
   BasicFileDescriptor<SeamClose> m_wake;
   std::uint32_t m_error = 0;
};

} // namespace

void RetryPendingOperations(int fd)
{
   SocketRecord* record = fd >= 0 ? GetSocketTable().Find(fd) : nullptr;
   if (record == nullptr)
   {
      return;
   }
   {
      std::lock_guard<RecordLock> guard(record->receiveLock);
      if (record->active)
      {
         record->mayBeReadable.store(true, std::memory_order_relaxed);
         RunReceives(fd, *record);
      }
   }
   std::lock_guard<RecordLock> guard(record->sendLock);
   if (record->active)
   {
      RunSends(fd, *record);
   }
}

SocketHandle CreateStreamSocket()
{
   const int fd = GetSocketCalls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0)
   {
      Fail(WinsockErrorFromErrno(errno));
      return kInvalidSocket;
   }
   return fd;
}

std::uint32_t AssociateSocket(CompletionQueue& queue, int fd, std::uintptr_t key)
{
   if (fd < 0)
   {
      return Fail(kWSAENOTSOCK);
   }
   auto& set =
       static_cast<EpollSet&>(queue.Attach([]() -> std::unique_ptr<CompletionQueue::Attachment>
                                           { return std::make_unique<EpollSet>(); }));
   if (set.Error() != 0)
   {
      return Fail(set.Error());
   }
   SocketRecord& record = GetSocketTable().FindOrCreate(fd);
   if (GetSocketCalls().setNonBlocking(fd) != 0)
   {
      return Fail(WinsockErrorFromErrno(errno));
   }
   BothLocks guard(record);
   if (record.active)
   {
      return Fail(kWSAEINVAL);
   }
   record.generation += 1;
   record.queue = &queue;
   record.key = key;
   record.receiveShutdown = false;
   record.sendShutdown = false;
   record.connectionError.store(0, std::memory_order_relaxed);
   record.mayBeReadable.store(true, std::memory_order_relaxed);
   record.readEnded.store(false, std::memory_order_relaxed);
   // Registered under the record's locks: the poller cannot run an event of this generation
   // before the record is complete.
   if (GetSocketCalls().epollCtl(set.Handle(), EPOLL_CTL_ADD, fd, kSocketEvents,
                                 EventData(fd, record.generation)) != 0)
   {
      return Fail(WinsockErrorFromErrno(errno));
   }
   record.active = true;
   return 0;
}

namespace
{

// ReceiveAsync and SendAsync, with or without the check that the socket is still the one
// associated with `key`.
template <std::uint32_t kOperation>
std::uint32_t PostAsync(SocketHandle socket, const std::uintptr_t* key, const WsaBuf& buffer,
                        Overlapped& overlapped, std::uint32_t flags = 0)
{
   constexpr bool kReceive = kOperation == kOperationReceive;
   SocketRecord* record = socket >= 0 ? GetSocketTable().Find(socket) : nullptr;
   if (record == nullptr)
   {
      return Fail(kWSAENOTSOCK);
   }
   overlapped.next = nullptr;
   overlapped.data = buffer.buf;
   overlapped.length = buffer.len;
   overlapped.transferred = 0;
   overlapped.operation = kOperation;
   overlapped.flags = flags;
   std::lock_guard<RecordLock> guard(kReceive ? record->receiveLock : record->sendLock);
   if (!record->active || (key != nullptr && record->key != *key))
   {
      return Fail(kWSAENOTSOCK);
   }
   if (kReceive ? record->receiveShutdown : record->sendShutdown)
   {
      return Fail(kWSAESHUTDOWN);
   }
   OperationQueue& pending = kReceive ? record->receives : record->sends;
   // Earlier operations still waiting go first; this one must not overtake them.
   if (pending.Empty())
   {
      const Attempt attempt =
          kReceive ? TryReceive(socket, *record, overlapped) : TrySend(socket, *record, overlapped);
      if (attempt.done)
      {
         if (attempt.error != 0)
         {
            return Fail(attempt.error);
         }
         // Posted under the direction's lock so that packets of one direction keep their
         // order.
         record->queue->Post(CompletionPacket{record->key, attempt.bytes, &overlapped, 0});
         return 0;
      }
   }
   pending.Push(overlapped);
   return Fail(kWSA_IO_PENDING);
}

} // namespace

std::uint32_t ReceiveAsync(SocketHandle socket, const WsaBuf& buffer, Overlapped& overlapped)
{
   return PostAsync<kOperationReceive>(socket, nullptr, buffer, overlapped);
}

std::uint32_t ReceiveAsync(SocketHandle socket, std::uintptr_t key, const WsaBuf& buffer,
                           Overlapped& overlapped)
{
   return PostAsync<kOperationReceive>(socket, &key, buffer, overlapped);
}

std::uint32_t SendAsync(SocketHandle socket, const WsaBuf& buffer, Overlapped& overlapped)
{
   return PostAsync<kOperationSend>(socket, nullptr, buffer, overlapped);
}

std::uint32_t SendAsync(SocketHandle socket, std::uintptr_t key, const WsaBuf& buffer,
                        Overlapped& overlapped, bool moreFollows)
{
   return PostAsync<kOperationSend>(socket, &key, buffer, overlapped,
                                    moreFollows ? Overlapped::kMoreFollows : 0);
}

std::uint32_t SendNowIfIdle(SocketHandle socket, const void* data, std::uint32_t length)
{
   SocketRecord* record = socket >= 0 ? GetSocketTable().Find(socket) : nullptr;
   if (record == nullptr)
   {
      return Fail(kWSAENOTSOCK);
   }
   std::lock_guard guard(record->sendLock);
   if (!record->active)
   {
      return Fail(kWSAENOTSOCK);
   }
   if (record->sendShutdown)
   {
      return Fail(kWSAESHUTDOWN);
   }
   if (record->connectionError.load(std::memory_order_relaxed) != 0)
   {
      return Fail(record->connectionError.load(std::memory_order_relaxed));
   }
   if (!record->sends.Empty())
   {
      return Fail(kWSAEWOULDBLOCK);
   }
   const auto* bytes = static_cast<const char*>(data);
   std::uint32_t sent = 0;
   while (sent < length)
   {
      const long result =
          GetSocketCalls().send(socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (result >= 0)
      {
         sent += static_cast<std::uint32_t>(result);
         continue;
      }
      if (errno == EINTR)
      {
         continue;
      }
      return Fail(errno == EAGAIN || errno == EWOULDBLOCK ? kWSAEWOULDBLOCK
                                                          : WinsockErrorFromErrno(errno));
   }
   return 0;
}

SocketHandle Accept(SocketHandle listening, void* address, std::uint32_t* addressLength)
{
   for (;;)
   {
      const int fd = GetSocketCalls().accept4(listening, address, addressLength, SOCK_CLOEXEC);
      if (fd >= 0)
      {
         return fd;
      }
      // A connection that was reset while it waited in the backlog is no failure of the
      // listener; the caller keeps waiting for the next one.
      if (errno == EINTR || errno == ECONNABORTED)
      {
         continue;
      }
      Fail(WinsockErrorFromErrno(errno));
      return kInvalidSocket;
   }
}

std::uint32_t CloseSocket(SocketHandle socket)
{
   if (socket < 0)
   {
      return Fail(kWSAENOTSOCK);
   }
   const SocketCalls& calls = GetSocketCalls();
   SocketRecord* record = GetSocketTable().Find(socket);
   if (record != nullptr)
   {
      BothLocks guard(*record);
      if (record->active)
      {
         record->active = false;
         record->generation += 1;
         OperationQueue receives = record->receives.TakeAll();
         OperationQueue sends = record->sends.TakeAll();
         CompletionQueue* queue = record->queue;
         const std::uintptr_t key = record->key;
         // Closed under the record's locks: once the kernel can hand this number out again,
         // the record already tells that the old socket is gone.
         const int result = calls.close(socket);
         const int error = errno;
         guard.Unlock();
         // The packets give their owners back the references that the operations held.
         for (OperationQueue* pending : {&receives, &sends})
         {
            while (Overlapped* overlapped = pending->Pop())
            {
               queue->Post(CompletionPacket{key, overlapped->transferred, overlapped,
                                            kWSA_OPERATION_ABORTED});
            }
         }
         return result == 0 ? 0 : Fail(WinsockErrorFromErrno(error));
      }
   }
   // A listening socket: close alone does not wake a thread blocked in accept on it.
   int listening = 0;
   std::uint32_t length = sizeof(listening);
   if (calls.getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
       listening != 0)
   {
      calls.shutdown(socket, SHUT_RDWR);
   }
   if (calls.close(socket) != 0)
   {
      return Fail(WinsockErrorFromErrno(errno));
   }
   return 0;
}

std::uint32_t ShutdownSocket(SocketHandle socket, int how)
{
   int direction = 0;
   switch (how)
   {
   case kShutdownReceive:
      direction = SHUT_RD;
      break;
   case kShutdownSend:
      direction = SHUT_WR;
      break;
   case kShutdownBoth:
      direction = SHUT_RDWR;
      break;
   default:
      return Fail(kWSAEINVAL);
   }
   if (socket < 0)
   {
      return Fail(kWSAENOTSOCK);
   }
   const int result = GetSocketCalls().shutdown(socket, direction);
   const int error = result != 0 ? errno : 0;
   // A connection the peer has already reset is no longer connected, so the call fails with
   // ENOTCONN, yet its receives would go on reading as the end of the stream for ever. The
   // direction is closed to new operations all the same: a caller that re-posts a receive
   // after the end of the stream (and shuts the receive side down on it) then sees 10058.
   if (result == 0 || error == ENOTCONN)
   {
      if (SocketRecord* record = GetSocketTable().Find(socket))
      {
         BothLocks guard(*record);
         if (record->active)
         {
            record->receiveShutdown = record->receiveShutdown || how != kShutdownSend;
            record->sendShutdown = record->sendShutdown || how != kShutdownReceive;
         }
      }
   }
   if (result != 0)
   {
      return Fail(WinsockErrorFromErrno(error));
   }
   return 0;
}

std::uint32_t SetAbortiveLinger(SocketHandle socket)
{
   const linger option{1, 0};
   if (GetSocketCalls().setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof(option)) != 0)
   {
      return Fail(WinsockErrorFromErrno(errno));
   }
   return 0;
}

std::uint32_t SetReuseAddress(SocketHandle socket)
{
   const int on = 1;
   if (GetSocketCalls().setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
   {
      return Fail(WinsockErrorFromErrno(errno));
   }
   return 0;
}

std::uint32_t SetReusePort(SocketHandle socket)
{
   const int on = 1;
   if (GetSocketCalls().setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
   {
      return Fail(WinsockErrorFromErrno(errno));
   }
   return 0;
}

} // namespace Velmora::Platform
