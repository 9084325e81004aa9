/*
 * Tests a pool that tracks objects as in use or free, spread over shards so that threads can work
 * on different ones. Activate puts an object among those in use, GiveBack moves it to the free
 * ones or refuses it when the limit is reached, and the TakeFree calls hand it out again. The
 * objects belong to the tests, and the pool only links them. The tests fix the order of reuse, the
 * limit under contention, and the view across shards.
 */
#include <Socket/ObjectPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Velmora::Socket::CPoolNode;
using Velmora::Socket::TObjectPool;

// The base class carries the links, so the pool tracks the item itself. The id lets a test tell
// which item it sees.
struct Item : CPoolNode
{
   int id = 0;
};

using Pool = TObjectPool<Item>;

std::vector<int> InUseIds(const Pool& pool)
{
   std::vector<int> ids;
   pool.VisitMostRecentFirst([&](const Item* item) { ids.push_back(item->id); });
   return ids;
}

// Runs `work` on a thread of its own, so that it uses another shard.
template <class Work> void OnAnotherThread(Work work)
{
   // Joins before returning, so the work is complete and the caller's locals that it refers to are
   // still alive.
   std::thread(work).join();
}

// With a limit of 2, items 0 and 1 are kept and item 2 is refused. Taking then yields 1, 0 and
// null.
TEST(ObjectPool, FreeObjectsAreReusedLastInFirstOutUpToTheLimit)
{
   Pool pool(2, 4);
   Item items[3];
   for (Item& item : items)
   {
      pool.Activate(&item);
   }
   EXPECT_TRUE(pool.GiveBack(&items[0]));
   EXPECT_TRUE(pool.GiveBack(&items[1]));
   // Full: the third is refused and left on no list for its owner.
   EXPECT_FALSE(pool.GiveBack(&items[2]));
   EXPECT_FALSE(items[2].InList());
   EXPECT_EQ(pool.FreeCount(), 2u);

   EXPECT_EQ(pool.TakeFree(), &items[1]);
   EXPECT_EQ(pool.TakeFree(), &items[0]);
   EXPECT_EQ(pool.TakeFree(), nullptr);
   EXPECT_EQ(pool.FreeCount(), 0u);
}

// A second GiveBack must not link the object twice. After a and b the top is b. Giving back a
// again moves it to the top, and the count stays 2.
TEST(ObjectPool, GivingBackAFreeObjectKeepsItOnceAndOnTop)
{
   // A limit of 0 means no limit here, not an empty pool.
   Pool pool(0, 4);
   Item a, b;
   pool.Activate(&a);
   pool.Activate(&b);
   ASSERT_TRUE(pool.GiveBack(&a));
   ASSERT_TRUE(pool.GiveBack(&b));

   ASSERT_TRUE(pool.GiveBack(&a));
   EXPECT_EQ(pool.FreeCount(), 2u);
   EXPECT_EQ(pool.TakeFree(), &a);
   EXPECT_EQ(pool.TakeFree(), &b);
   EXPECT_EQ(pool.TakeFree(), nullptr);
}

// Each item is given back on a thread of its own, so the free ones may lie in several shards. This
// thread must find all three before it gets null.
TEST(ObjectPool, AThreadWithNothingFreeTakesWhatOtherThreadsGaveBack)
{
   Pool pool(0, 4);
   Item items[3];
   for (Item& item : items)
   {
      OnAnotherThread(
          [&]
          {
             pool.Activate(&item);
             ASSERT_TRUE(pool.GiveBack(&item));
          });
   }
   std::vector<Item*> taken;
   while (Item* item = pool.TakeFreeAndActivate())
   {
      taken.push_back(item);
   }
   EXPECT_EQ(taken.size(), 3u);
   EXPECT_EQ(pool.FreeCount(), 0u);
   // They are now in use on this thread's shard.
   EXPECT_EQ(InUseIds(pool).size(), 3u);
   for (Item* item : taken)
   {
      // Given back on another thread, each goes to the shard it is on.
      OnAnotherThread([&] { ASSERT_TRUE(pool.GiveBack(item)); });
   }
   EXPECT_EQ(pool.FreeCount(), 3u);
   EXPECT_TRUE(InUseIds(pool).empty());
}

TEST(ObjectPool, TheLimitHoldsWhenManyThreadsGiveBackAtOnce)
{
   constexpr int kThreads = 8;
   constexpr std::uint32_t kLimit = 3;
   Pool pool(kLimit, 8);
   std::vector<Item> items(kThreads);
   for (Item& item : items)
   {
      pool.Activate(&item);
   }
   std::atomic<int> accepted{0};
   std::atomic<bool> go{false};
   std::vector<std::thread> threads;
   for (Item& item : items)
   {
      threads.emplace_back(
          [&]
          {
             // Blocks only while the flag is false, so a thread that arrives after the start
             // signal goes straight on.
             go.wait(false);
             if (pool.GiveBack(&item))
             {
                ++accepted;
             }
          });
   }
   go = true;
   go.notify_all();
   for (auto& thread : threads)
   {
      thread.join();
   }
   // Exactly three of the eight succeed: more would break the limit, and fewer would mean a
   // refusal while there was still room.
   EXPECT_EQ(accepted.load(), static_cast<int>(kLimit));
   EXPECT_EQ(pool.FreeCount(), kLimit);
   int found = 0;
   // Counts by taking objects out, so the free lists themselves are checked and not just the
   // counter.
   while (pool.TakeFree() != nullptr)
   {
      ++found;
   }
   EXPECT_EQ(found, static_cast<int>(kLimit));
}

// Order of activation must hold across shards, not only within one.
TEST(ObjectPool, InUseObjectsAreListedMostRecentFirstAcrossShards)
{
   Pool pool(0, 4);
   Item items[6];
   for (int i = 0; i < 6; ++i)
   {
      items[i].id = i;
      // Alternate between this thread and others: several shards.
      if (i % 2 == 0)
      {
         pool.Activate(&items[i]);
      }
      else
      {
         OnAnotherThread([&] { pool.Activate(&items[i]); });
      }
   }
   EXPECT_EQ(InUseIds(pool), (std::vector<int>{5, 4, 3, 2, 1, 0}));

   // Handed out again, an object counts as the newest.
   ASSERT_TRUE(pool.GiveBack(&items[1]));
   ASSERT_EQ(pool.TakeFreeAndActivate(), &items[1]);
   // Item 1 leaves its old place between 2 and 0 and comes back at the front.
   EXPECT_EQ(InUseIds(pool), (std::vector<int>{1, 5, 4, 3, 2, 0}));

   int taken = 0;
   while (pool.TakeInUse() != nullptr)
   {
      ++taken;
   }
   EXPECT_EQ(taken, 6);
   EXPECT_TRUE(InUseIds(pool).empty());
}

TEST(ObjectPool, AWalkMayGiveBackTheObjectItIsAt)
{
   // GiveBack is called from inside the walk on the same thread, so the mutex must allow being
   // locked again by its holder.
   TObjectPool<Item, std::recursive_mutex> pool(2, 1);
   Item items[4];
   for (Item& item : items)
   {
      pool.Activate(&item);
   }
   int visited = 0;
   int refused = 0;
   pool.ForEachInUse(
       [&](Item* item)
       {
          ++visited;
          if (!pool.GiveBack(item))
          {
             ++refused;
          }
       });
   EXPECT_EQ(visited, 4);
   // Four visited with room for two: the first two are kept and the others refused. Refused items
   // leave the in-use list too, so nothing remains to take.
   EXPECT_EQ(refused, 2);
   EXPECT_EQ(pool.FreeCount(), 2u);
   EXPECT_EQ(pool.TakeInUse(), nullptr);
}

} // namespace
