#pragma once

#include <cstdint>

namespace Velmora::Platform
{

// The window of bytes handed to an overlapped receive or send: a 32-bit length, then the
// data pointer, in that order.
struct WsaBuf
{
   std::uint32_t len = 0;
   char* buf = nullptr;
};

// The header of one overlapped socket operation, standing in for the OVERLAPPED record.
//
// An object that travels through a completion queue as the "overlapped" pointer of a packet
// (the I/O buffer) has this record as its first member, so the pointer a completion returns
// is the object's own address. The record carries everything a pending operation needs, so
// posting a receive or send allocates nothing.
//
// Ownership: from the moment ReceiveAsync/SendAsync accepts the record (result 0 or
// kWSA_IO_PENDING) until its packet has been dequeued, the socket layer owns every field and
// the caller must neither touch the record nor free the object around it. Between operations
// the fields mean nothing; a zero-filled record (value-initialised) is a valid idle record.
struct Overlapped
{
   // Next operation in the socket's pending queue of the same direction.
   Overlapped* next = nullptr;
   // The window copied from the WsaBuf at post time; the caller's WsaBuf may change after.
   char* data = nullptr;
   std::uint32_t length = 0;
   // Bytes moved so far; a send continues from here after a partial write.
   std::uint32_t transferred = 0;
   // Internal operation kind while the record is owned by the socket layer.
   std::uint32_t operation = 0;
   // kMoreFollows or 0, set by the post.
   std::uint32_t flags = 0;

   // A send that the caller knows another send on the same socket will follow soon: the
   // system may hold its bytes back to go out in one segment with the next ones (MSG_MORE).
   static constexpr std::uint32_t kMoreFollows = 1;
};

} // namespace Velmora::Platform
