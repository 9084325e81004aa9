#pragma once

// The per-socket state behind OverlappedSocket: one record per file descriptor number, with
// the operations still pending in each direction. Internal to the socket layer.

#include <Platform/Overlapped.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Velmora::Platform
{

class CompletionQueue;

inline constexpr std::uint32_t kOperationReceive = 1;
inline constexpr std::uint32_t kOperationSend = 2;

/// A FIFO of pending operations, linked through Overlapped::next (no allocation).
class OperationQueue
{
public:
   bool Empty() const { return m_head == nullptr; }
   void Push(Overlapped& overlapped);
   Overlapped* Front() const { return m_head; }
   Overlapped* Pop();
   /// Moves every operation into the result, leaving this queue empty.
   OperationQueue TakeAll();

private:
   Overlapped* m_head = nullptr;
   Overlapped* m_tail = nullptr;
};

/// The state of one socket number. Records are never freed (numbers are reused by the
/// kernel, and the record with them), so the poller may look one up at any time; whether it
/// still describes the socket an event was meant for is told by `active` and `generation`,
/// read under `lock`.
struct SocketRecord
{
   std::mutex lock;
   // All fields below are guarded by `lock`.
   bool active = false;
   bool receiveShutdown = false;
   bool sendShutdown = false;
   std::uint32_t generation = 0;
   // The reset (or abort, or time-out) that ended the connection, once one operation has
   // seen it. The kernel reports it to one call only and then reads as the end of the
   // stream; every later operation fails with it instead, as the connection is broken.
   std::uint32_t connectionError = 0;
   CompletionQueue* queue = nullptr;
   std::uintptr_t key = 0;
   OperationQueue receives;
   OperationQueue sends;
};

/// The records, indexed by fd number, in chunks allocated on first use.
class SocketTable
{
public:
   SocketTable() = default;
   SocketTable(const SocketTable&) = delete;
   SocketTable& operator=(const SocketTable&) = delete;

   /// Any thread: the record of `fd` if one was ever made, otherwise null.
   SocketRecord* Find(int fd) const noexcept;
   /// Any thread: the record of `fd`, made if needed. Throws std::bad_alloc or, for an fd
   /// number beyond the table, std::out_of_range.
   SocketRecord& FindOrCreate(int fd);

private:
   static constexpr int kChunkBits = 10;
   static constexpr int kChunkSize = 1 << kChunkBits;
   static constexpr int kChunkCount = 1 << 12;

   std::atomic<SocketRecord*> m_chunks[kChunkCount] = {};
   std::mutex m_grow;
};

/// The process's table; never destroyed, because poller threads may outlive static
/// destruction.
SocketTable& GetSocketTable();

/// The outcome of one attempt to run an operation: finished (with `bytes` moved and `error`
/// 0 or a Winsock error) or still waiting for readiness.
struct Attempt
{
   bool done = false;
   std::uint32_t bytes = 0;
   std::uint32_t error = 0;
};

/// With the record's lock held: one non-blocking attempt at a receive (a zero-byte receive
/// only tests readability).
Attempt TryReceive(int fd, SocketRecord& record, Overlapped& overlapped);
/// With the record's lock held: non-blocking sends until the whole window is out or the
/// socket has no room.
Attempt TrySend(int fd, SocketRecord& record, Overlapped& overlapped);

/// With the record's lock held: runs the pending operations of one direction in order,
/// queueing the packet of each that finishes, until one has to wait.
void RunReceives(int fd, SocketRecord& record);
void RunSends(int fd, SocketRecord& record);

} // namespace Velmora::Platform
