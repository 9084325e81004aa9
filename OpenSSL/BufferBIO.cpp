/*
 * Implements a custom OpenSSL BIO whose bytes live in a queue of reference-counted buffers. New
 * attaches a Chain to the BIO as its data pointer, and both OpenSSL's callbacks and the public
 * functions reach that same Chain through it. Incoming bytes enter through Append and leave
 * through Read; outgoing ones enter through Write and leave through TakeFront. Each path adjusts
 * one running count of unread bytes, so asking what is pending never walks the queue.
 */
#include <OpenSSL/BufferBIO.h>

#include <Socket/Buffer.h>
#include <Socket/Reference.h>

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <new>

namespace Velmora::OpenSSL::BufferBIO
{

using Socket::CBuffer;
using Socket::TReference;

namespace
{

struct Chain
{
   explicit Chain(Socket::CBufferAllocator& bufferAllocator) : allocator(bufferAllocator) {}

   ~Chain() { Clear(); }

   // Each link owns one reference, so a copy would release every buffer twice.
   Chain(const Chain&) = delete;
   Chain& operator=(const Chain&) = delete;

   bool IsEmpty() const { return buffers.empty(); }

   CBuffer* Front() const { return buffers.front(); }

   // Steps past the front buffer (whose reference the caller has dealt with).
   void PopFront()
   {
      buffers.pop_front();
      offset = 0;
   }

   // Counts buffers already read along with those released here: with 2 drained and 3 still
   // chained, the result is 5 and the next TakeDrained gives 0.
   std::uint32_t Clear()
   {
      std::uint32_t released = drained;
      drained = 0;
      while (!IsEmpty())
      {
         Front()->Release();
         PopFront();
         ++released;
      }
      pending = 0;
      return released;
   }

   Socket::CBufferAllocator& allocator;
   // The chained buffers, front first. A stream whose chain never runs empty
   // (a record's tail always waiting for the next receive) passes through it
   // for as long as the connection lasts, so a link goes as its buffer does.
   std::deque<CBuffer*> buffers;
   // Bytes of the front buffer already read.
   std::uint32_t offset = 0;
   // Unread bytes of the whole chain; those before offset in the front buffer are already
   // subtracted.
   std::size_t pending = 0;
   std::uint32_t drained = 0;
};

Chain& ChainOf(BIO* bio)
{
   return *static_cast<Chain*>(BIO_get_data(bio));
}

// Tops up the last buffer before allocating another. With buffers of 4096 bytes and 4000 used in
// the last, 5000 bytes go in as 96, 4096 and 808.
int Write(BIO* bio, const char* data, int length)
{
   BIO_clear_retry_flags(bio);
   if (length <= 0)
   {
      return 0;
   }

   Chain& chain = ChainOf(bio);
   auto left = static_cast<std::uint32_t>(length);
   try
   {
      while (left != 0)
      {
         CBuffer* back = chain.IsEmpty() ? nullptr : chain.buffers.back();
         if (back == nullptr || back->GetUsed() == back->GetSize())
         {
            // The reference guards the new buffer until the link exists; if push_back throws, the
            // buffer is released rather than lost.
            auto fresh = TReference<CBuffer>::Adopt(chain.allocator.Allocate());
            chain.buffers.push_back(fresh.get());
            back = fresh.release();
         }
         const std::uint32_t count = std::min(left, back->GetSize() - back->GetUsed());
         back->AddData(data, count);
         data += count;
         left -= count;
         chain.pending += count;
      }
   }
   catch (...)
   {
      // Out of buffers: what was written stays; OpenSSL sees a failed write.
      const int written = length - static_cast<int>(left);
      return written > 0 ? written : -1;
   }
   return length;
}

int Read(BIO* bio, char* out, int length)
{
   BIO_clear_retry_flags(bio);
   Chain& chain = ChainOf(bio);
   if (chain.pending == 0)
   {
      // Without the retry flag OpenSSL would take the -1 for a broken connection instead of a wait
      // for more input.
      BIO_set_retry_read(bio);
      return -1;
   }

   std::size_t copied = 0;
   const auto wanted = static_cast<std::size_t>(std::max(length, 0));
   while (copied < wanted && !chain.IsEmpty())
   {
      CBuffer* front = chain.Front();
      const std::size_t count =
          std::min<std::size_t>(wanted - copied, front->GetUsed() - chain.offset);
      std::memcpy(out + copied, front->GetData() + chain.offset, count);
      copied += count;
      chain.offset += static_cast<std::uint32_t>(count);
      chain.pending -= count;
      // Also true for a buffer with no used bytes, so one in mid-chain is dropped and cannot stall
      // the loop.
      if (chain.offset == front->GetUsed())
      {
         front->Release();
         chain.PopFront();
         ++chain.drained;
      }
   }
   return static_cast<int>(copied);
}

long Control(BIO* bio, int command, long /*number*/, void* /*pointer*/)
{
   switch (command)
   {
   case BIO_CTRL_PENDING:
      return static_cast<long>(
          std::min<std::size_t>(ChainOf(bio).pending, std::numeric_limits<long>::max()));
   case BIO_CTRL_EOF:
      return ChainOf(bio).pending == 0 ? 1 : 0;
   // Nothing is held back, but OpenSSL flushes after handshake messages and takes 0 for failure.
   case BIO_CTRL_FLUSH:
      return 1;
   default:
      return 0;
   }
}

int Destroy(BIO* bio)
{
   // The data is still null when New gives up for lack of memory; delete then does nothing.
   delete static_cast<Chain*>(BIO_get_data(bio));
   BIO_set_data(bio, nullptr);
   BIO_set_init(bio, 0);
   return 1;
}

// Made once, on first use, and kept for the life of the process.
BIO_METHOD* Method()
{
   static BIO_METHOD* const method = []
   {
      BIO_METHOD* made =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "Velmora buffer chain");
      if (made != nullptr)
      {
         BIO_meth_set_write(made, Write);
         BIO_meth_set_read(made, Read);
         BIO_meth_set_ctrl(made, Control);
         BIO_meth_set_destroy(made, Destroy);
      }
      return made;
   }();
   return method;
}

} // namespace

BIO* New(Socket::CBufferAllocator& allocator)
{
   BIO_METHOD* method = Method();
   if (method == nullptr)
   {
      return nullptr;
   }
   BIO* bio = BIO_new(method);
   if (bio == nullptr)
   {
      return nullptr;
   }
   auto* chain = new (std::nothrow) Chain(allocator);
   if (chain == nullptr)
   {
      BIO_free(bio);
      return nullptr;
   }
   BIO_set_data(bio, chain);
   BIO_set_init(bio, 1);
   return bio;
}

std::size_t Pending(BIO* bio)
{
   return ChainOf(bio).pending;
}

void Append(BIO* bio, CBuffer* buffer)
{
   Chain& chain = ChainOf(bio);
   // Linked before it is counted, so a throwing push_back leaves pending unchanged.
   chain.buffers.push_back(buffer);
   chain.pending += buffer->GetUsed();
}

CBuffer* TakeFront(BIO* bio)
{
   Chain& chain = ChainOf(bio);
   if (chain.IsEmpty())
   {
      return nullptr;
   }
   CBuffer* front = chain.Front();
   if (chain.offset != 0)
   {
      // Trims the read bytes so that GetUsed matches what pending still counts: 1000 used with
      // offset 300 leaves 700 to subtract. The buffer is not counted as drained, since its
      // reference passes to the caller.
      front->DiscardFront(chain.offset);
   }
   chain.pending -= front->GetUsed();
   chain.PopFront();
   return front;
}

std::uint32_t TakeDrained(BIO* bio)
{
   Chain& chain = ChainOf(bio);
   const std::uint32_t drained = chain.drained;
   chain.drained = 0;
   return drained;
}

std::uint32_t Clear(BIO* bio)
{
   return ChainOf(bio).Clear();
}

std::size_t Links(BIO* bio)
{
   return ChainOf(bio).buffers.size();
}

} // namespace Velmora::OpenSSL::BufferBIO
