#pragma once

// The per-socket state behind OverlappedSocket: one record per file descriptor number, with
// the operations still pending in each direction. Internal to the socket layer.

#include <Platform/IO/Overlapped.h>
#include <Platform/Sync/FutexLock.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Velmora::Platform
{

class CompletionQueue;

inline constexpr std::uint32_t kOperationReceive = 1;
inline constexpr std::uint32_t kOperationSend = 2;

// The lock of one direction of a socket record. Held for a call or two and a post, mostly by
// one thread at a time, and taken several times for every message, so it is a FutexLock. It
// does not spin, as the pthread mutex before it did not: a thread that finds it held sleeps at
// once, which is what a pool with more threads than cores wants.
using RecordLock = FutexLock;

// A FIFO of pending operations, linked through Overlapped::next (no allocation).
class OperationQueue
{
public:
   bool Empty() const { return m_head == nullptr; }
   void Push(Overlapped& overlapped);
   Overlapped* Front() const { return m_head; }
   Overlapped* Pop();
   // Moves every operation into the result, leaving this queue empty.
   OperationQueue TakeAll();

private:
   Overlapped* m_head = nullptr;
   Overlapped* m_tail = nullptr;
};

// The state of one socket number. Records are never freed (numbers are reused by the
// kernel, and the record with them), so the poller may look one up at any time; whether it
// still describes the socket an event was meant for is told by `active` and `generation`,
// read under either lock.
//
// Each direction has a lock of its own, so that a send (whose call also carries the data
// through loopback to the peer) does not hold up a receive of the same socket. The fields
// that describe the association change only with both locks held, receive lock first; a
// reader holds either one.
struct SocketRecord
{
   // Guards `receives` and `receiveShutdown`; with `sendLock`, the association.
   RecordLock receiveLock;
   // Guards `sends` and `sendShutdown`; with `receiveLock`, the association.
   RecordLock sendLock;
   // The association: written under both locks.
   bool active = false;
   std::uint32_t generation = 0;
   CompletionQueue* queue = nullptr;
   std::uintptr_t key = 0;
   bool receiveShutdown = false;
   bool sendShutdown = false;
   // The reset (or abort, or time-out) that ended the connection, once one operation has
   // seen it. The kernel reports it to one call only and then reads as the end of the
   // stream; every later operation of either direction fails with it instead, as the
   // connection is broken. Set under either lock, cleared under both.
   std::atomic<std::uint32_t> connectionError{0};
   // Whether a receive call may find something: cleared before each call and set again by a
   // call that filled its buffer or read the end, by every readable event, by a retry and by
   // the association. While it is clear the last call left the socket drained, so a receive
   // posted then waits for the next readable event instead of making a call that could only
   // say "try again".
   std::atomic<bool> mayBeReadable{true};
   // An event has reported the peer's end of the stream, a hang-up or an error: receives
   // always try their call from then on. A short read stops before the end of the stream,
   // which stays to be read although its event may have come before the read. Cleared by the
   // association.
   std::atomic<bool> readEnded{false};
   OperationQueue receives;
   OperationQueue sends;
};

// Both locks of a record, receive lock first (the order every holder of both keeps).
class BothLocks
{
public:
   explicit BothLocks(SocketRecord& record) : m_receive(record.receiveLock), m_send(record.sendLock)
   {
   }

   // Gives both back before the end of the scope.
   void Unlock()
   {
      m_send.unlock();
      m_receive.unlock();
   }

private:
   std::unique_lock<RecordLock> m_receive;
   std::unique_lock<RecordLock> m_send;
};

// The records, indexed by fd number, in chunks allocated on first use.
class SocketTable
{
public:
   SocketTable() = default;
   SocketTable(const SocketTable&) = delete;
   SocketTable& operator=(const SocketTable&) = delete;

   // Any thread: the record of `fd` if one was ever made, otherwise null.
   SocketRecord* Find(int fd) const noexcept;
   // Any thread: the record of `fd`, made if needed. Throws std::bad_alloc or, for an fd
   // number beyond the table, std::out_of_range.
   SocketRecord& FindOrCreate(int fd);

private:
   static constexpr int kChunkBits = 10;
   static constexpr int kChunkSize = 1 << kChunkBits;
   static constexpr int kChunkCount = 1 << 12;

   std::atomic<SocketRecord*> m_chunks[kChunkCount] = {};
   std::mutex m_grow;
};

// The process's table; never destroyed, because consumer threads may outlive static
// destruction.
SocketTable& GetSocketTable();

// The outcome of one attempt to run an operation: finished (with `bytes` moved and `error`
// 0 or a Winsock error) or still waiting for readiness.
struct Attempt
{
   bool done = false;
   std::uint32_t bytes = 0;
   std::uint32_t error = 0;
};

// With the record's receive lock held: one non-blocking attempt at a receive (a zero-byte
// receive only tests readability).
Attempt TryReceive(int fd, SocketRecord& record, Overlapped& overlapped);
// With the record's send lock held: non-blocking sends until the whole window is out or the
// socket has no room.
Attempt TrySend(int fd, SocketRecord& record, Overlapped& overlapped);

// With the lock of that direction held: runs its pending operations in order, queueing the
// packet of each that finishes, until one has to wait.
void RunReceives(int fd, SocketRecord& record);
void RunSends(int fd, SocketRecord& record);

} // namespace Velmora::Platform
