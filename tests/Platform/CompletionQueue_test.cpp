/*
 * Exercises a queue that hands posted packets to threads that ask for them, at once or after a
 * blocking wait. Packet builds the inputs, and AwaitBlockedWaiters holds a test back until its
 * consumers are registered as blocked, so that the next post meets a known set of waiters. The
 * single-threaded cases check order, contents and time-outs. The threaded ones check which waiter
 * is served, that packets are neither lost nor taken twice, and that an attachment lives as long
 * as its queue.
 */
#include <Platform/IO/CompletionQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Velmora::Platform
{
namespace
{

// The pointer is computed from the key, so a reader can check one field against the other: key 3
// gives address 48. It is only compared, never dereferenced.
CompletionPacket Packet(std::uintptr_t key, std::uint32_t bytes = 0, std::uint32_t error = 0)
{
   CompletionPacket packet;
   packet.key = key;
   packet.bytes = bytes;
   packet.overlapped = reinterpret_cast<void*>(key * 16);
   packet.error = error;
   return packet;
}

// Has no limit of its own: a count that is never reached keeps the test spinning.
void AwaitBlockedWaiters(CompletionQueue& queue, std::size_t count)
{
   while (queue.BlockedWaiters() < count)
   {
      std::this_thread::yield();
   }
}

TEST(CompletionQueueTest, PacketsComeOutInOrderWithAllTheirValues)
{
   CompletionQueue queue;
   // Past the ring's first size, so it grows with packets queued.
   for (std::uintptr_t key = 1; key <= 200; ++key)
   {
      // The byte count differs from the key so that swapped fields would show: key 7 travels with
      // 8 bytes and error 10054.
      ASSERT_EQ(queue.Post(Packet(key, static_cast<std::uint32_t>(key) + 1, key == 7 ? 10054 : 0)),
                0u);
   }
   for (std::uintptr_t key = 1; key <= 200; ++key)
   {
      CompletionPacket packet;
      ASSERT_TRUE(queue.Get(packet, 0));
      EXPECT_EQ(packet.key, key);
      EXPECT_EQ(packet.bytes, key + 1);
      EXPECT_EQ(packet.overlapped, reinterpret_cast<void*>(key * 16));
      EXPECT_EQ(packet.error, key == 7 ? 10054u : 0u);
   }
   CompletionPacket packet;
   EXPECT_FALSE(queue.Get(packet, 0));
}

TEST(CompletionQueueTest, GetTimesOutOnAnEmptyQueueAndLeavesNoWaiter)
{
   CompletionQueue queue;
   CompletionPacket packet;
   EXPECT_FALSE(queue.Get(packet, 20));
   // The Get that gave up must have taken itself off the waiters, or the next Post could hand its
   // packet to a call that has already returned.
   EXPECT_EQ(queue.BlockedWaiters(), 0u);
   // A packet posted after the time-out is still there for the next Get.
   queue.Post(Packet(3));
   EXPECT_TRUE(queue.Get(packet, 20));
   EXPECT_EQ(packet.key, 3u);
}

TEST(CompletionQueueTest, TheMostRecentlyBlockedWaiterIsWokenFirst)
{
   CompletionQueue queue;
   std::atomic<std::uintptr_t> firstGot{0};
   std::atomic<std::uintptr_t> secondGot{0};
   std::thread first(
       [&]
       {
          CompletionPacket packet;
          queue.Get(packet, -1);
          firstGot = packet.key;
       });
   // Fixes the blocking order: the first thread is registered before the second one starts, which
   // makes the second the most recent.
   AwaitBlockedWaiters(queue, 1);
   std::thread second(
       [&]
       {
          CompletionPacket packet;
          queue.Get(packet, -1);
          secondGot = packet.key;
       });
   AwaitBlockedWaiters(queue, 2);
   queue.Post(Packet(1));
   second.join();
   EXPECT_EQ(secondGot.load(), 1u);
   // Still the initial 0, because the only packet so far went to the other thread and this one's
   // Get has not returned.
   EXPECT_EQ(firstGot.load(), 0u);
   queue.Post(Packet(2));
   first.join();
   EXPECT_EQ(firstGot.load(), 2u);
}

TEST(CompletionQueueTest, AWaiterThatTimedOutIsSkipped)
{
   CompletionQueue queue;
   std::atomic<std::uintptr_t> longGot{0};
   std::thread patient(
       [&]
       {
          CompletionPacket packet;
          queue.Get(packet, -1);
          longGot = packet.key;
       });
   AwaitBlockedWaiters(queue, 1);
   CompletionPacket packet;
   EXPECT_FALSE(queue.Get(packet, 10)); // blocks on top of the patient one, then leaves
   // If the timed-out entry were still on top, packet 5 would go to it and the join below would
   // never end.
   queue.Post(Packet(5));
   patient.join();
   EXPECT_EQ(longGot.load(), 5u);
}

// Producers and consumers at once, packets both queued and handed over; each
// packet is taken exactly once (run under ThreadSanitizer).
TEST(CompletionQueueTest, ManyProducersAndConsumers)
{
   CompletionQueue queue;
   constexpr int kProducers = 4;
   constexpr int kConsumers = 4;
   constexpr std::uintptr_t kPerProducer = 5000;
   // One counter for each key. Keys run from 1 to 20000, so key k is counted at index k - 1.
   std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
   std::atomic<std::uint64_t> bytes{0};
   std::vector<std::thread> threads;
   for (int c = 0; c < kConsumers; ++c)
   {
      threads.emplace_back(
          [&]
          {
             for (;;)
             {
                CompletionPacket packet;
                // Key 0 is the stop mark, which is why the producers number their packets from 1.
                if (!queue.Get(packet, -1) || packet.key == 0)
                {
                   return;
                }
                ++seen[packet.key - 1];
                bytes += packet.bytes;
             }
          });
   }
   std::vector<std::thread> producers;
   for (int p = 0; p < kProducers; ++p)
   {
      producers.emplace_back(
          [&, p]
          {
             for (std::uintptr_t i = 0; i < kPerProducer; ++i)
             {
                // Gives each producer a range of its own: producer 1 posts keys 5001 to 10000.
                const std::uintptr_t key = p * kPerProducer + i + 1;
                queue.Post(Packet(key, 1));
             }
          });
   }
   // The producers have to finish before the stop packets are posted. Packets come out in order,
   // so the stops then lie behind all the data; posted earlier, they could end the consumers with
   // packets still queued.
   for (auto& producer : producers)
   {
      producer.join();
   }
   for (int c = 0; c < kConsumers; ++c)
   {
      // One stop for each consumer, since a consumer returns after taking a single one.
      queue.Post(Packet(0));
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
   EXPECT_EQ(bytes.load(), kProducers * kPerProducer);
   for (const auto& count : seen)
   {
      ASSERT_EQ(count.load(), 1);
   }
}

// Reports its destruction through a counter the test owns, which therefore has to outlive the
// queue.
struct CountingAttachment : CompletionQueue::Attachment
{
   explicit CountingAttachment(std::atomic<int>& counter) : destroyed(counter) {}
   ~CountingAttachment() override { ++destroyed; }
   std::atomic<int>& destroyed;
};

TEST(CompletionQueueTest, TheAttachmentIsMadeOnceAndDestroyedWithTheQueue)
{
   std::atomic<int> made{0};
   std::atomic<int> destroyed{0};
   {
      CompletionQueue queue;
      std::vector<std::thread> threads;
      std::vector<CompletionQueue::Attachment*> seen(8);
      for (int i = 0; i < 8; ++i)
      {
         threads.emplace_back(
             [&, i]
             {
                // Eight threads race to attach. Each writes only its own element, so the vector
                // needs no lock, and the joins make the results visible to the checks.
                seen[i] = &queue.Attach(
                    [&]
                    {
                       ++made;
                       return std::make_unique<CountingAttachment>(destroyed);
                    });
             });
      }
      for (auto& thread : threads)
      {
         thread.join();
      }
      EXPECT_EQ(made.load(), 1);
      for (auto* attachment : seen)
      {
         EXPECT_EQ(attachment, seen[0]);
      }
      // No spare attachment was built and thrown away by a thread that lost the race, and the end
      // of the attaching threads did not destroy the one in use.
      EXPECT_EQ(destroyed.load(), 0);
   }
   EXPECT_EQ(destroyed.load(), 1);
}

} // namespace
} // namespace Velmora::Platform
