/*
 * Carries a buffer from allocation through a send or receive and back to the pool. The allocator
 * reuses a free buffer or makes one, and the Setup methods aim the WSABUF window at the part of
 * the data area the next operation may touch, using the used count. The last Release clears the
 * routing fields and passes the buffer to the allocator, which restores the full window before
 * pooling or deleting it.
 */
#include <Socket/Buffer.h>

#include <Socket/Reference.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace Velmora::Socket
{

using Win32::CException;

namespace
{

// Eight upper-case hexadecimal digits at least; a 64-bit address is never cut.
std::wstring ToAddressString(const void* address)
{
   // Two digits per pointer byte plus the terminator, so 17 characters when pointers have 8 bytes.
   wchar_t text[2 * sizeof(void*) + 1];
   std::swprintf(text, sizeof text / sizeof text[0], L"%08zX",
                 reinterpret_cast<std::uintptr_t>(address));
   return text;
}

std::wstring ToUnsignedString(std::uint32_t value)
{
   return std::to_wstring(value);
}

} // namespace

CBuffer::CBuffer(CBufferAllocator& allocator, std::uint32_t size)
    : Platform::Overlapped{}, m_allocator(allocator), m_size(size)
{
   Empty();
}

void* CBuffer::operator new(std::size_t objectSize, std::uint32_t dataSize) noexcept
{
   return ::operator new(objectSize + dataSize, std::nothrow);
}

// Pairs with the sized operator new and runs only if the constructor throws; a delete expression
// uses the form below.
void CBuffer::operator delete(void* block, std::uint32_t /*dataSize*/) noexcept
{
   ::operator delete(block);
}

void CBuffer::operator delete(void* block) noexcept
{
   ::operator delete(block);
}

void CBuffer::AddRef()
{
   // Relaxed order is enough because the caller already holds a reference, so the count cannot
   // reach 0 meanwhile.
   m_ref.fetch_add(1, std::memory_order_relaxed);
}

void CBuffer::Release()
{
   // A plain read that only catches a double release; the decrement below is
   // what decides.
   if (m_ref.load(std::memory_order_relaxed) == 0)
   {
      throw CException(L"CBuffer::Release()", L"m_ref is already 0");
   }
   // fetch_sub returns the old value, so 1 means this call dropped the last reference. The
   // acquire-release order makes other holders' earlier writes visible before the reset.
   if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1)
   {
      m_sequenceNumber = 0;
      m_operation = 0;
      m_used = 0;
      m_socket = nullptr;
      m_allocator.Release(this);
   }
}

void CBuffer::Empty()
{
   m_wsabuf.buf = reinterpret_cast<char*>(Data());
   m_wsabuf.len = m_size;
   m_used = 0;
}

void CBuffer::SetupZeroByteRead()
{
   m_wsabuf.buf = reinterpret_cast<char*>(Data());
   m_wsabuf.len = 0;
}

void CBuffer::SetupRead()
{
   if (m_used == 0)
   {
      m_wsabuf.buf = reinterpret_cast<char*>(Data());
      m_wsabuf.len = m_size;
   }
   else
   {
      m_wsabuf.buf = reinterpret_cast<char*>(Data() + m_used);
      // With size 1024 and 100 used, the window starts at offset 100 and is 924 long; a full
      // buffer gets length 0.
      m_wsabuf.len = m_size - m_used;
   }
}

void CBuffer::SetupWrite()
{
   m_wsabuf.buf = reinterpret_cast<char*>(Data());
   // The length must be taken before the used count is cleared. With 300 used, the window is 300
   // long and the count 0 until MarkUsed(300); a second call before that would give an empty
   // window.
   m_wsabuf.len = m_used;
   m_used = 0;
}

void CBuffer::AddData(const std::uint8_t* bytes, std::uint32_t count)
{
   // Comparing with the free space avoids the wrap that m_used + count could suffer.
   if (count > m_size - m_used)
   {
      throw CException(L"CBuffer::AddData", L"Not enough space in buffer");
   }
   if (count != 0)
   {
      std::memcpy(Data() + m_used, bytes, count);
   }
   m_used += count;
}

void CBuffer::AddData(const char* bytes, std::uint32_t count)
{
   AddData(reinterpret_cast<const std::uint8_t*>(bytes), count);
}

void CBuffer::AddData(std::uint8_t byte)
{
   AddData(&byte, 1);
}

void CBuffer::DiscardFront(std::uint32_t count)
{
   // Reduced first so that it is the number of bytes to move: 100 used less 30 leaves 70, moved
   // from offset 30. The regions may overlap, hence memmove. The window is left as it was.
   m_used -= count;
   std::memmove(Data(), Data() + count, m_used);
}

CBuffer* CBuffer::SplitFront(std::uint32_t count)
{
   auto front = TReference<CBuffer>::Adopt(AllocateNewBuffer());
   // Copied before DiscardFront overwrites these bytes.
   front->AddData(Data(), count);
   DiscardFront(count);
   return front.release();
}

CBuffer* CBuffer::AllocateNewBuffer() const
{
   return m_allocator.Allocate();
}

std::wstring CBuffer::DebugString() const
{
   return L"this: " + ToAddressString(this) + L" Ref: " + Win32::ToString(m_ref.load()) +
          L" Size: " + ToUnsignedString(m_size) + L" Used: " + ToUnsignedString(m_used) +
          L" Seq: " + ToUnsignedString(m_sequenceNumber) + L" Op: " +
          ToUnsignedString(m_operation) + L" Socket: " + ToAddressString(m_socket);
}

CBufferAllocator::CBufferAllocator(std::uint32_t bufferSize, std::uint32_t maxFreeBuffers)
    : m_bufferSize(bufferSize), m_pool(maxFreeBuffers, PoolShardCountForProcessors())
{
}

CBufferAllocator::~CBufferAllocator()
{
   ReleaseBuffers();
}

CBuffer* CBufferAllocator::Allocate()
{
   CBuffer* buffer = m_pool.TakeFreeAndActivate();
   if (buffer != nullptr)
   {
      // A pooled buffer rests at count 0, while a new one starts at 1.
      buffer->AddRef();
   }
   else
   {
      buffer = new (m_bufferSize) CBuffer(*this, m_bufferSize);
      if (buffer == nullptr)
      {
         throw CException(L"CBuffer::Allocator::Allocate()", L"Out of memory");
      }
      OnBufferCreated();
      m_pool.Activate(buffer);
   }
   OnBufferAllocated();
   return buffer;
}

void CBufferAllocator::Release(CBuffer* buffer)
{
   if (buffer == nullptr)
   {
      throw CException(L"CBufferAllocator::Release()", L"pBuffer is null");
   }

   OnBufferReleased();
   // Reset before the pool may hand it to another thread.
   buffer->Empty();
   // The buffer must not be touched after this call, as another thread may already own it.
   m_pool.GiveBackOrDestroy(buffer, [this](CBuffer* unkept) { DestroyBuffer(unkept); });
}

void CBufferAllocator::ReleaseBuffers()
{
   m_pool.Drain(
       [this](CBuffer* buffer)
       {
          // Raised for buffers in use only; free ones had this hook when they were released.
          // Deletion ignores the reference count, so no holder or pending operation may use them
          // afterwards.
          OnBufferReleased();
          DestroyBuffer(buffer);
       },
       [this](CBuffer* buffer) { DestroyBuffer(buffer); });
}

std::wstring CBufferAllocator::DebugString() const
{
   return m_pool.DebugListing();
}

void CBufferAllocator::DestroyBuffer(CBuffer* buffer)
{
   delete buffer;
   OnBufferDestroyed();
}

} // namespace Velmora::Socket
