#include <Platform/IO/CompletionQueue.h>
#include <Platform/Sync/FutexEvent.h>
#include <Platform/Sync/NativeThread.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace Velmora::Platform
{
namespace
{

CompletionPacket Packet(std::uintptr_t key)
{
   CompletionPacket packet;
   packet.key = key;
   packet.bytes = static_cast<std::uint32_t>(key) + 1;
   packet.overlapped = reinterpret_cast<void*>(key * 16);
   return packet;
}

void AwaitBlockedWaiters(CompletionQueue& queue, std::size_t count)
{
   while (queue.BlockedWaiters() < count)
   {
      std::this_thread::yield();
   }
}

TEST(CompletionQueueKeepTest, AHandlersFirstTwoPostsComeBackToItInOrderAndTheThirdIsShared)
{
   // Both consumers wait in Get; the first post goes to the most recent
   // sleeper. That one posts as a handler would: with keeping on, its next
   // two Gets return its first two posts, and only the third wakes the other
   // sleeper.
   CompletionQueue queue;
   queue.SetKeepConsumerPosts(true);
   CompletionPacket sleeperGot;
   std::thread sleeper([&] { EXPECT_TRUE(queue.Get(sleeperGot, 10000)); });
   AwaitBlockedWaiters(queue, 1);
   CompletionPacket first;
   CompletionPacket second;
   std::thread consumer(
       [&]
       {
          CompletionPacket packet;
          ASSERT_TRUE(queue.Get(packet, 10000));
          EXPECT_EQ(packet.key, 1u);
          queue.Post(Packet(2));
          queue.Post(Packet(3));
          // The sleeper is still asleep: the kept posts woke nobody.
          EXPECT_EQ(queue.BlockedWaiters(), 1u);
          queue.Post(Packet(4));
          EXPECT_TRUE(queue.Get(first, 10000));
          EXPECT_TRUE(queue.Get(second, 10000));
       });
   AwaitBlockedWaiters(queue, 2);
   queue.Post(Packet(1));
   consumer.join();
   sleeper.join();
   EXPECT_EQ(first.key, 2u);
   EXPECT_EQ(first.bytes, 3u);
   EXPECT_EQ(first.overlapped, reinterpret_cast<void*>(32));
   EXPECT_EQ(second.key, 3u);
   EXPECT_EQ(sleeperGot.key, 4u);
}

TEST(CompletionQueueKeepTest, WithoutKeepingAHandlersPostWakesTheSleeper)
{
   CompletionQueue queue;
   CompletionPacket sleeperGot;
   std::thread sleeper([&] { EXPECT_TRUE(queue.Get(sleeperGot, 10000)); });
   AwaitBlockedWaiters(queue, 1);
   std::thread consumer(
       [&]
       {
          CompletionPacket packet;
          ASSERT_TRUE(queue.Get(packet, 10000));
          queue.Post(Packet(2));
       });
   AwaitBlockedWaiters(queue, 2);
   queue.Post(Packet(1));
   consumer.join();
   sleeper.join();
   EXPECT_EQ(sleeperGot.key, 2u);
}

TEST(CompletionQueueKeepTest, PostsQueuedBehindAWakingConsumerGoToAnotherWhenItSleeps)
{
   // Two posts in a row: the second may queue behind the consumer that the first woke. That
   // consumer then sleeps in a platform wait until the other consumer has the second packet,
   // so the second must not wait for it.
   CompletionQueue queue;
   queue.SetKeepConsumerPosts(true);
   FutexEvent secondArrived;
   CompletionPacket sleeperGot;
   std::thread sleeper(
       [&]
       {
          EXPECT_TRUE(queue.Get(sleeperGot, 20000));
          secondArrived.Set();
       });
   AwaitBlockedWaiters(queue, 1);
   std::thread consumer(
       [&]
       {
          CompletionPacket packet;
          ASSERT_TRUE(queue.Get(packet, 10000));
          EXPECT_EQ(packet.key, 1u);
          // Longer than this wait, the other consumer's Get would find the packet itself.
          EXPECT_EQ(secondArrived.Wait(5000), 0u) << "the second packet waited for this sleeper";
       });
   AwaitBlockedWaiters(queue, 2);
   queue.Post(Packet(1));
   queue.Post(Packet(2));
   sleeper.join();
   consumer.join();
   EXPECT_EQ(sleeperGot.key, 2u);
}

TEST(CompletionQueueKeepTest, PacketsKeptByAThreadThatEndsGoBackToTheQueue)
{
   CompletionQueue queue;
   queue.SetKeepConsumerPosts(true);
   ASSERT_EQ(queue.Post(Packet(1)), 0u);
   std::thread consumer(
       [&]
       {
          CompletionPacket packet;
          ASSERT_TRUE(queue.Get(packet, 10000));
          queue.Post(Packet(2));
          queue.Post(Packet(3));
       });
   consumer.join();
   CompletionPacket packet;
   ASSERT_TRUE(queue.Get(packet, 0));
   EXPECT_EQ(packet.key, 2u);
   ASSERT_TRUE(queue.Get(packet, 0));
   EXPECT_EQ(packet.key, 3u);
   EXPECT_FALSE(queue.Get(packet, 0));
}

TEST(CompletionQueueKeepTest, AThreadOfThisLayerGivesItsKeptPacketsBackBeforeItsEndIsSeen)
{
   // Its thread-local state is freed only after the end is signalled, when a
   // pool may already have destroyed the queue.
   auto queue = std::make_unique<CompletionQueue>();
   queue->SetKeepConsumerPosts(true);
   ASSERT_EQ(queue->Post(Packet(1)), 0u);
   NativeThread thread;
   ASSERT_EQ(thread.Start(
                 [&]
                 {
                    CompletionPacket packet;
                    EXPECT_TRUE(queue->Get(packet, 10000));
                    queue->Post(Packet(2));
                    return 0;
                 }),
             0u);
   ASSERT_EQ(thread.Wait(10000), 0u);
   CompletionPacket packet;
   ASSERT_TRUE(queue->Get(packet, 0));
   EXPECT_EQ(packet.key, 2u);
   queue.reset();
}

TEST(CompletionQueueKeepTest, ATurnToAnotherQueueGivesTheKeptPacketsBackFirst)
{
   CompletionQueue first;
   CompletionQueue second;
   first.SetKeepConsumerPosts(true);
   ASSERT_EQ(first.Post(Packet(1)), 0u);
   CompletionPacket packet;
   ASSERT_TRUE(first.Get(packet, 0));
   first.Post(Packet(2));
   // Nothing waits in `second`: the kept packet goes back to `first`.
   EXPECT_FALSE(second.Get(packet, 0));
   std::thread other(
       [&]
       {
          CompletionPacket taken;
          ASSERT_TRUE(first.Get(taken, 0));
          EXPECT_EQ(taken.key, 2u);
       });
   other.join();
}

} // namespace
} // namespace Velmora::Platform
