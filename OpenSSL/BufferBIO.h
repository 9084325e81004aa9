#pragma once

// A BIO over a chain of allocator buffers, so that cipher text needs no
// memory BIO between the socket's buffers and OpenSSL.
//
// A received buffer is appended as it is (the chain takes its reference) and
// OpenSSL reads its bytes straight out of it; a buffer that has been read to
// its end is released at once and counted. What OpenSSL writes fills buffers
// of the chain's allocator, which are then taken off the front, whole, and
// sent as they are. Reading a chain that is empty asks the caller to retry,
// as a memory BIO does. Nothing in a chain is copied, grown or cleared, and
// an empty chain holds no buffer.
//
// A chain belongs to one connection and is used under its lock only.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace Velmora::Socket
{
class CBuffer;
class CBufferAllocator;
} // namespace Velmora::Socket

namespace Velmora::OpenSSL::BufferBIO
{

// A new, empty chain whose writes take buffers from `allocator`, which must
// outlive it. Freeing the BIO releases what is still chained. Null when
// OpenSSL or memory fails.
BIO* New(Socket::CBufferAllocator& allocator);

// Bytes appended or written and not yet read or taken.
std::size_t Pending(BIO* bio);

// Appends the used bytes of `buffer` behind what is chained; the chain takes
// over the caller's reference. Throws std::bad_alloc when there is no room
// for one more link; the caller keeps its reference then.
void Append(BIO* bio, Socket::CBuffer* buffer);

// The front buffer with its unread bytes only, and its reference, taken off
// the chain; null when the chain is empty.
Socket::CBuffer* TakeFront(BIO* bio);

// The buffers that reads have released since the last call.
std::uint32_t TakeDrained(BIO* bio);

// Releases every chained buffer; the result counts them with those of
// TakeDrained.
std::uint32_t Clear(BIO* bio);

// The buffers chained now.
std::size_t Links(BIO* bio);

} // namespace Velmora::OpenSSL::BufferBIO
