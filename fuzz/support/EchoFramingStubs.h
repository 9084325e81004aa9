#pragma once

// What the echo-framing fuzz target sees of the stand-in echo worker pool in
// EchoFramingStubs.cpp: the pool's workers are replaced by a queue that the
// target runs itself, so every echo happens at a point the input decides.
// One fuzz input at a time, on one thread.

#include <cstddef>
#include <vector>

namespace Velmora::Socket
{
class CAsyncSocket;
class CBuffer;
class CInOrderBufferList;
} // namespace Velmora::Socket

namespace EchoFramingFuzz
{

struct WorkItem
{
   Velmora::Socket::CAsyncSocket* socket;
   Velmora::Socket::CBuffer* buffer;          // with the item's reference
   Velmora::Socket::CInOrderBufferList* list; // the connection's
};

struct World
{
   // Messages dispatched and not yet taken by a worker.
   std::vector<WorkItem> queue;
   // Every message the server dispatched, in dispatch order.
   std::size_t dispatched = 0;
   // Workers take each message at once (false: only when RunWorkers is called).
   bool immediate = true;
};

World& GetWorld();

// As the pool's workers do: each queued message is offered to its
// connection's in-order list, and every message that is due is written back
// and given up, in sequence order.
void RunWorkers();

} // namespace EchoFramingFuzz
