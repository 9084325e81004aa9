#pragma once

// The pool underneath the buffer and socket allocators. It keeps the objects
// that are out ("in use") and those waiting for reuse ("free") on intrusive
// lists, and nothing else: making, resetting and destroying objects and
// raising hooks stay with the allocator, outside every lock of the pool.
//
// The lists are split into shards, one picked by the calling thread, so that
// threads handing out and taking back objects at the same time rarely meet
// on a lock. An object remembers its shard and is given back there,
// whichever thread gives it back; the free list of a shard is a last-in
// first-out stack. The pool limit is kept as one atomic count of free
// objects across all shards. Each object is stamped from a counter when it
// goes out, which lets a walk list the objects of every shard most recently
// handed out first.

#include <Socket/NodeList.h>
#include <Socket/PoolLock.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Socket
{

// The links and bookkeeping an object needs to live in a TObjectPool. Only
// the pool touches them: under the lock of the object's shard, or, in
// GiveBack, from the thread that owns the object.
class CPoolNode : public CNodeList::Node
{
protected:
   CPoolNode() = default;
   ~CPoolNode() = default;

private:
   template <class, class> friend class TObjectPool;

   static constexpr std::uint32_t kNoShard = ~std::uint32_t{0};

   // When the object last went out; orders the walk across shards.
   std::uint64_t m_poolStamp = 0;
   // The shard whose in-use or free list the object is on, kNoShard when it
   // is on none.
   std::uint32_t m_poolShard = kNoShard;
};

// The calling thread's number, handed out in the order threads first ask;
// pools pick a shard from it.
std::uint32_t PoolThreadOrdinal();

// A shard count for pools used by many threads at once: the number of
// processors rounded up to a power of two, at most 64.
std::uint32_t PoolShardCountForProcessors();

// T derives from CPoolNode; Lock is a lockable type (CPoolLock, or a
// recursive lock where a walk's action gives objects back on the same
// thread). Every operation may be called from any thread. The pool owns no
// object: its owner makes and destroys them and empties the pool first.
// Lock order: one shard lock at a time, except the walks, which take every
// shard lock in index order.
template <class T, class Lock = CPoolLock> class TObjectPool
{
public:
   // maxFree 0 keeps every object given back; shardCount is rounded up to a
   // power of two (at least 1).
   TObjectPool(std::uint32_t maxFree, std::uint32_t shardCount)
       : m_maxFree(maxFree), m_shardCount(std::bit_ceil(std::max<std::uint32_t>(shardCount, 1))),
         m_shards(std::make_unique<Shard[]>(m_shardCount))
   {
   }

   TObjectPool(const TObjectPool&) = delete;
   TObjectPool& operator=(const TObjectPool&) = delete;

   // A free object, now the caller's and on no list: the one given back most
   // recently to the calling thread's shard, else one from another shard;
   // null when none is free.
   T* TakeFree() { return Take(false); }

   // As TakeFree, but the object is already in use (see Activate).
   T* TakeFreeAndActivate() { return Take(true); }

   // Puts an object that is on no list onto the calling thread's in-use
   // list, stamped as the most recently handed out.
   void Activate(T* object)
   {
      const std::uint32_t shard = CurrentShard();
      std::lock_guard lock(m_shards[shard].lock);
      PushInUse(shard, object);
   }

   // The caller owns the object (in use, free or on no list): takes it off
   // its list and keeps it for reuse, on top of its shard's free list, if
   // the pool has room. False when it is full: the object is then on no list
   // and the caller destroys it.
   bool GiveBack(T* object)
   {
      CPoolNode& node = *object;
      // Written under the shard's lock by the object's previous owner; the
      // caller owns it now, so nobody else changes it.
      std::uint32_t shard = node.m_poolShard;
      if (shard == CPoolNode::kNoShard)
      {
         shard = CurrentShard();
      }
      Shard& s = m_shards[shard];
      std::lock_guard lock(s.lock);
      if (object->InList(s.free))
      {
         RemoveFree(s, object);
      }
      else if (object->InList(s.inUse))
      {
         s.inUse.RemoveNode(object);
      }
      node.m_poolShard = CPoolNode::kNoShard;
      if (!ReserveFree())
      {
         return false;
      }
      node.m_poolShard = shard;
      s.free.PushNode(object);
      s.freeSize.store(s.free.Count(), std::memory_order_relaxed);
      return true;
   }

   // GiveBack, and destroy(object) when the pool is full.
   template <class Destroy> void GiveBackOrDestroy(T* object, Destroy destroy)
   {
      if (!GiveBack(object))
      {
         destroy(object);
      }
   }

   // For shutdown: takes every object off the pool, calling
   // destroyInUse(object) for each one in use, then destroyFree(object) for
   // each free one, with no lock of the pool held.
   template <class InUse, class Free> void Drain(InUse destroyInUse, Free destroyFree)
   {
      while (T* object = TakeInUse())
      {
         destroyInUse(object);
      }
      while (T* object = TakeFree())
      {
         destroyFree(object);
      }
   }

   // Takes some in-use object off its list for the caller to destroy; null
   // when none is in use. For shutdown.
   T* TakeInUse()
   {
      for (std::uint32_t i = 0; i < m_shardCount; ++i)
      {
         Shard& s = m_shards[i];
         std::lock_guard lock(s.lock);
         if (T* object = s.inUse.PopNode())
         {
            static_cast<CPoolNode&>(*object).m_poolShard = CPoolNode::kNoShard;
            return object;
         }
      }
      return nullptr;
   }

   // Calls action(object) for every object in use, shard by shard in list
   // order, with every shard lock held. Each object's successor is fetched
   // before the action runs, so the action may give the current object back
   // on this thread (which needs a recursive Lock).
   template <class Action> void ForEachInUse(Action action)
   {
      AllShardsLocked locked(*this);
      for (std::uint32_t i = 0; i < m_shardCount; ++i)
      {
         T* object = m_shards[i].inUse.Head();
         while (object != nullptr)
         {
            T* next = TNodeList<T>::Next(object);
            action(object);
            object = next;
         }
      }
   }

   // Calls action(object) for every object in use, the most recently handed
   // out first, with every shard lock held; the action must leave the pool
   // alone.
   template <class Action> void VisitMostRecentFirst(Action action) const
   {
      AllShardsLocked locked(*this);
      std::vector<const T*> objects;
      for (std::uint32_t i = 0; i < m_shardCount; ++i)
      {
         for (const T* object = m_shards[i].inUse.Head(); object != nullptr;
              object = TNodeList<T>::Next(object))
         {
            objects.push_back(object);
         }
      }
      // Stamps are unique, so this order is total.
      std::sort(objects.begin(), objects.end(),
                [](const T* a, const T* b)
                {
                   return static_cast<const CPoolNode&>(*a).m_poolStamp >
                          static_cast<const CPoolNode&>(*b).m_poolStamp;
                });
      for (const T* object : objects)
      {
         action(object);
      }
   }

   // One line ("...\r\n") of each object's DebugString() for every object
   // in use, the most recently handed out first.
   std::wstring DebugListing() const
   {
      std::wstring text;
      VisitMostRecentFirst([&](const T* object) { text += object->DebugString() + L"\r\n"; });
      return text;
   }

   // The free objects of all shards (exact when no other thread is using
   // the pool).
   std::uint32_t FreeCount() const { return m_counters.freeCount.load(std::memory_order_relaxed); }

private:
   struct alignas(64) Shard
   {
      mutable Lock lock;
      TNodeList<T> inUse;
      TNodeList<T> free;
      // free.Count(), readable without the lock by threads looking for an
      // object to take.
      std::atomic<std::uint32_t> freeSize{0};
   };

   // Every shard lock, taken in index order and given back in reverse.
   class AllShardsLocked
   {
   public:
      explicit AllShardsLocked(const TObjectPool& pool) : m_pool(pool)
      {
         for (std::uint32_t i = 0; i < m_pool.m_shardCount; ++i)
         {
            m_pool.m_shards[i].lock.lock();
         }
      }
      ~AllShardsLocked()
      {
         for (std::uint32_t i = m_pool.m_shardCount; i-- > 0;)
         {
            m_pool.m_shards[i].lock.unlock();
         }
      }
      AllShardsLocked(const AllShardsLocked&) = delete;
      AllShardsLocked& operator=(const AllShardsLocked&) = delete;

   private:
      const TObjectPool& m_pool;
   };

   std::uint32_t CurrentShard() const { return PoolThreadOrdinal() & (m_shardCount - 1); }

   T* Take(bool activate)
   {
      if (m_counters.freeCount.load(std::memory_order_relaxed) == 0)
      {
         return nullptr;
      }
      const std::uint32_t own = CurrentShard();
      {
         Shard& s = m_shards[own];
         std::lock_guard lock(s.lock);
         if (T* object = PopFree(s))
         {
            if (activate)
            {
               PushInUse(own, object);
            }
            return object;
         }
      }
      for (std::uint32_t step = 1; step < m_shardCount; ++step)
      {
         Shard& s = m_shards[(own + step) & (m_shardCount - 1)];
         if (s.freeSize.load(std::memory_order_relaxed) == 0)
         {
            continue;
         }
         T* object = nullptr;
         {
            std::lock_guard lock(s.lock);
            object = PopFree(s);
         }
         if (object != nullptr)
         {
            if (activate)
            {
               Activate(object);
            }
            return object;
         }
      }
      return nullptr;
   }

   // Under the shard's lock.
   T* PopFree(Shard& s)
   {
      T* object = s.free.PopNode();
      if (object != nullptr)
      {
         s.freeSize.store(s.free.Count(), std::memory_order_relaxed);
         m_counters.freeCount.fetch_sub(1, std::memory_order_relaxed);
         static_cast<CPoolNode&>(*object).m_poolShard = CPoolNode::kNoShard;
      }
      return object;
   }

   // Under the shard's lock.
   void RemoveFree(Shard& s, T* object)
   {
      s.free.RemoveNode(object);
      s.freeSize.store(s.free.Count(), std::memory_order_relaxed);
      m_counters.freeCount.fetch_sub(1, std::memory_order_relaxed);
   }

   // Under the shard's lock.
   void PushInUse(std::uint32_t shard, T* object)
   {
      CPoolNode& node = *object;
      // The stamp counter shares a cache line with the free count, which
      // the thread has just written when the object came from a free list.
      node.m_poolStamp = m_counters.stamp.fetch_add(1, std::memory_order_relaxed);
      node.m_poolShard = shard;
      m_shards[shard].inUse.PushNode(object);
   }

   // Counts one more free object if the limit allows it.
   bool ReserveFree()
   {
      if (m_maxFree == 0)
      {
         m_counters.freeCount.fetch_add(1, std::memory_order_relaxed);
         return true;
      }
      std::uint32_t count = m_counters.freeCount.load(std::memory_order_relaxed);
      while (count < m_maxFree)
      {
         if (m_counters.freeCount.compare_exchange_weak(count, count + 1,
                                                        std::memory_order_relaxed))
         {
            return true;
         }
      }
      return false;
   }

   const std::uint32_t m_maxFree;
   const std::uint32_t m_shardCount;
   const std::unique_ptr<Shard[]> m_shards;
   struct alignas(64) Counters
   {
      // Free objects in all shards, at most m_maxFree unless that is 0.
      std::atomic<std::uint32_t> freeCount{0};
      // The next stamp.
      std::atomic<std::uint64_t> stamp{0};
   };
   Counters m_counters;
};

} // namespace Velmora::Socket
