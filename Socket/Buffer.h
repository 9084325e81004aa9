#pragma once

// The unit of all socket I/O: a fixed-size, reference-counted block of bytes
// whose header carries what an overlapped send or receive needs (the
// overlapped record and the window handed to the call) and what the
// completion handler needs to route the result (operation, socket, sequence
// number). CBufferAllocator makes buffers of one size, pools returned ones
// last-in first-out up to a limit and lists those still out.

#include <Platform/IO/Overlapped.h>
#include <Socket/ObjectPool.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Socket
{

class CAsyncSocket;
class CBufferAllocator;

// The overlapped record is the first base, so the overlapped pointer that a
// completion hands back is the buffer's own address: a buffer is posted as
// itself (it converts to Platform::Overlapped&) and FromOverlapped turns the
// pointer of a dequeued packet back into the buffer. Only the reference count is shared
// between threads; every other field belongs to whichever thread holds the
// reference that is in play (the poster before the operation is issued, the
// completing I/O thread afterwards).
class CBuffer : public Platform::Overlapped, public CPoolNode
{
public:
   CBuffer(const CBuffer&) = delete;
   CBuffer& operator=(const CBuffer&) = delete;

   // Any thread holding a reference; the caller owns one more reference.
   void AddRef();

   // Any thread holding a reference; gives it up. The last one resets the
   // buffer and hands it back to its allocator. Throws CException when the
   // count is already 0.
   void Release();

   // The following are for the thread that owns the reference in play.
   Platform::WsaBuf* GetWSABUF() { return &m_wsabuf; }
   std::uint8_t* GetData() { return Data(); }
   const std::uint8_t* GetData() const { return Data(); }
   std::uint32_t GetSize() const { return m_size; }
   std::uint32_t GetUsed() const { return m_used; }

   // Window over the whole data area; no bytes used.
   void Empty();

   // Window of length 0 at the data start, for a receive that only waits
   // for the socket to become readable.
   void SetupZeroByteRead();

   // Window over the free space after the used bytes (all of it when empty).
   void SetupRead();

   // Window over the used bytes, which are then counted as unused until the
   // completion adds back what was sent with MarkUsed.
   void SetupWrite();

   void MarkUsed(std::uint32_t count) { m_used += count; }

   // Appends bytes; throws CException("CBuffer::AddData", "Not enough space
   // in buffer") and changes nothing when they do not fit.
   void AddData(const std::uint8_t* bytes, std::uint32_t count);
   void AddData(const char* bytes, std::uint32_t count);
   void AddData(std::uint8_t byte);

   // Drops the first `count` (at most GetUsed()) bytes and moves the rest to
   // the data start.
   void DiscardFront(std::uint32_t count);

   // Moves the first `count` (at most GetUsed()) bytes into a new buffer of
   // the same allocator, returned with one reference that the caller owns.
   CBuffer* SplitFront(std::uint32_t count);

   // A new buffer from this buffer's allocator; the caller owns its reference.
   CBuffer* AllocateNewBuffer() const;

   std::uint32_t GetOperation() const { return m_operation; }
   void SetOperation(std::uint32_t value) { m_operation = value; }

   std::uint32_t GetSequenceNumber() const { return m_sequenceNumber; }
   void SetSequenceNumber(std::uint32_t sequenceNumber) { m_sequenceNumber = sequenceNumber; }

   CAsyncSocket* GetSocket() const { return m_socket; }
   void SetSocket(CAsyncSocket* socket) { m_socket = socket; }

   // The buffer whose overlapped record `overlapped` is (null for null).
   static CBuffer* FromOverlapped(void* overlapped)
   {
      return static_cast<CBuffer*>(static_cast<Platform::Overlapped*>(overlapped));
   }

   // "this: ... Ref: ... Size: ... Used: ... Seq: ... Op: ... Socket: ...".
   std::wstring DebugString() const;

private:
   friend class CBufferAllocator;

   CBuffer(CBufferAllocator& allocator, std::uint32_t size);
   ~CBuffer() = default;

   // Header and data area are one block: the data follows the object.
   // Returns null (and no object is built) when the block is unavailable.
   static void* operator new(std::size_t objectSize, std::uint32_t dataSize) noexcept;
   static void operator delete(void* block, std::uint32_t dataSize) noexcept;
   static void operator delete(void* block) noexcept;

   std::uint8_t* Data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
   const std::uint8_t* Data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }

   std::uint32_t m_operation = 0;
   std::uint32_t m_sequenceNumber = 0;
   CAsyncSocket* m_socket = nullptr;
   Platform::WsaBuf m_wsabuf;
   CBufferAllocator& m_allocator;
   std::atomic<std::int32_t> m_ref{1};
   const std::uint32_t m_size;
   std::uint32_t m_used = 0;
};

// Hands out buffers of one size. Every buffer is on exactly one of its two
// lists: in use from Allocate until its last reference goes, free while it
// waits for reuse. The lists live in a TObjectPool, sharded by thread: each
// shard's in-use list and free stack are under a lock of its own that is
// held only for a list operation, and the limit on free buffers is one
// atomic count. A buffer goes back to the shard of the thread that took it,
// on top of that shard's free stack; a thread whose shard has none free
// takes one from another shard before it makes a new one. No allocator
// lock is held while a buffer is made or deleted or while a hook runs.
class CBufferAllocator
{
public:
   // maxFreeBuffers 0 keeps every returned buffer for reuse.
   CBufferAllocator(std::uint32_t bufferSize, std::uint32_t maxFreeBuffers);

   // Destroys every buffer still held, in use or free. During destruction
   // the hooks are this class's empty ones.
   virtual ~CBufferAllocator();

   CBufferAllocator(const CBufferAllocator&) = delete;
   CBufferAllocator& operator=(const CBufferAllocator&) = delete;

   // Any thread; the caller owns the buffer's one reference. Throws
   // CException("CBuffer::Allocator::Allocate()", "Out of memory").
   CBuffer* Allocate();

   // Called by CBuffer::Release only, when the last reference has gone; the
   // allocator owns the buffer again.
   void Release(CBuffer* buffer);

   // Any thread, at shutdown: destroys every buffer, those still in use too.
   void ReleaseBuffers();

   std::uint32_t GetBufferSize() const { return m_bufferSize; }

   // Any thread: one line per buffer in use, most recently allocated first,
   // each ended by "\r\n"; empty when none is out.
   std::wstring DebugString() const;

protected:
   // Hooks; each runs on the thread of the operation that raises it, with no
   // lock of the allocator held, so hooks of operations on different threads
   // may run at the same time. None receives the buffer.

   // A new buffer has just been constructed (Allocate).
   virtual void OnBufferCreated() {}
   // A buffer is about to be handed out (Allocate).
   virtual void OnBufferAllocated() {}
   // A buffer is coming back (Release), or an in-use one is being
   // discarded (ReleaseBuffers).
   virtual void OnBufferReleased() {}
   // A buffer has just been deleted (Release with a full pool, ReleaseBuffers).
   virtual void OnBufferDestroyed() {}

private:
   void DestroyBuffer(CBuffer* buffer);

   const std::uint32_t m_bufferSize;
   TObjectPool<CBuffer> m_pool;
};

} // namespace Velmora::Socket
