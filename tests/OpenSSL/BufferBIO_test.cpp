// The BIO over a chain of buffers, on its own: received buffers read where they are and given
// back once read, written bytes filling the allocator's buffers that leave whole, and a chain
// that holds only what it still has to give.

#include <OpenSSL/BufferBIO.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>

#include <gtest/gtest.h>

#include <openssl/bio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
namespace BufferBIO = Velmora::OpenSSL::BufferBIO;

constexpr std::uint32_t kBufferSize = 100;

struct FreeBIO
{
   void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOHolder = std::unique_ptr<BIO, FreeBIO>;

class BufferBIOTest : public ::testing::Test
{
protected:
   // Byte `index` of the test's stream.
   static char StreamByte(std::size_t index) { return static_cast<char>('a' + index % 26); }

   CBuffer* Received(std::size_t from, std::uint32_t count)
   {
      CBuffer* buffer = m_allocator.Allocate();
      for (std::uint32_t i = 0; i < count; ++i)
      {
         buffer->AddData(static_cast<std::uint8_t>(StreamByte(from + i)));
      }
      return buffer;
   }

   CUsesOpenSSL m_uses{true};
   CBufferAllocator m_allocator{kBufferSize, 10};
};

// A stream read a buffer behind what arrives, so its chain never runs empty, as when a record's
// tail always waits for the next receive: every byte comes out in order, each buffer goes back
// once read, and the chain keeps only the links it still has to read, however long it runs.
TEST_F(BufferBIOTest, AStreamWhoseChainNeverRunsEmptyHoldsOnlyWhatItHasStillToGive)
{
   constexpr std::size_t kBuffers = 10'000;
   BIOHolder bio(BufferBIO::New(m_allocator));
   ASSERT_NE(bio, nullptr);
   BufferBIO::Append(bio.get(), Received(0, kBufferSize));

   std::size_t read = 0;
   std::uint32_t drained = 0;
   std::size_t mostLinks = 0;
   char out[kBufferSize];
   for (std::size_t next = 1; next <= kBuffers; ++next)
   {
      if (next < kBuffers)
      {
         BufferBIO::Append(bio.get(), Received(next * kBufferSize, kBufferSize));
      }
      // Half a buffer, then the rest of it: the front buffer is read across two calls.
      for (const int piece : {40, static_cast<int>(kBufferSize) - 40})
      {
         ASSERT_EQ(BIO_read(bio.get(), out, piece), piece);
         for (int i = 0; i < piece; ++i)
         {
            ASSERT_EQ(out[i], StreamByte(read + i)) << "byte " << read + i;
         }
         read += static_cast<std::size_t>(piece);
      }
      drained += BufferBIO::TakeDrained(bio.get());
      mostLinks = std::max(mostLinks, BufferBIO::Links(bio.get()));
   }
   EXPECT_EQ(read, kBuffers * kBufferSize);
   EXPECT_EQ(drained, kBuffers);
   EXPECT_LE(mostLinks, 2u);
   EXPECT_EQ(BufferBIO::Pending(bio.get()), 0u);
   EXPECT_EQ(BufferBIO::Links(bio.get()), 0u);
   EXPECT_EQ(BIO_read(bio.get(), out, 1), -1);
   EXPECT_TRUE(BIO_should_retry(bio.get())) << "an empty chain asks for more, as a memory BIO";
}

// What OpenSSL writes fills the allocator's buffers, which leave whole and in order; a read
// that took the front's first bytes leaves only the rest in it; freeing the BIO gives back
// what is still chained.
TEST_F(BufferBIOTest, WrittenBytesLeaveInTheBuffersTheyFilled)
{
   BIOHolder bio(BufferBIO::New(m_allocator));
   ASSERT_NE(bio, nullptr);
   std::string written;
   for (std::size_t i = 0; i < 250; ++i)
   {
      written += StreamByte(i);
   }
   ASSERT_EQ(BIO_write(bio.get(), written.data(), 120), 120);
   ASSERT_EQ(BIO_write(bio.get(), written.data() + 120, 130), 130);
   EXPECT_EQ(BufferBIO::Pending(bio.get()), 250u);
   EXPECT_EQ(BufferBIO::Links(bio.get()), 3u);

   char first[10];
   ASSERT_EQ(BIO_read(bio.get(), first, 10), 10);
   std::string sent(first, 10);
   std::vector<std::uint32_t> sizes;
   while (CBuffer* buffer = BufferBIO::TakeFront(bio.get()))
   {
      sizes.push_back(buffer->GetUsed());
      sent.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
      buffer->Release();
   }
   EXPECT_EQ(sent, written);
   EXPECT_EQ(sizes, (std::vector<std::uint32_t>{90, 100, 50}));
   EXPECT_EQ(BufferBIO::Pending(bio.get()), 0u);

   ASSERT_EQ(BIO_write(bio.get(), written.data(), 5), 5);
   bio.reset();
   EXPECT_EQ(m_allocator.DebugString(), L"") << "freeing the BIO gave back what it held";
}

} // namespace
