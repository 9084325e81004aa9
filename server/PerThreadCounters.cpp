#include <server/PerThreadCounters.h>

#include <mutex>
#include <vector>

namespace Velmora::Kelvane
{

// Outlives the counters object while a thread still holds one of its blocks.
struct CPerThreadCounters::Registry
{
   std::mutex lock;
   std::vector<std::unique_ptr<Block>> blocks;

   Block* Take()
   {
      const std::lock_guard<std::mutex> guard(lock);
      for (const std::unique_ptr<Block>& block : blocks)
      {
         if (!block->held)
         {
            block->held = true;
            return block.get();
         }
      }
      blocks.push_back(std::make_unique<Block>());
      blocks.back()->held = true;
      return blocks.back().get();
   }

   // The lock orders the giving thread's last stores before the next
   // holder's first loads.
   void Give(Block* block)
   {
      const std::lock_guard<std::mutex> guard(lock);
      block->held = false;
   }
};

namespace
{

// The blocks the calling thread holds, one per counters object it added to
// lately. More objects than entries only costs a lock now and then.
class ThreadBlocks
{
public:
   struct Entry
   {
      std::shared_ptr<CPerThreadCounters::Registry> registry;
      CPerThreadCounters::Block* block = nullptr;
   };

   ThreadBlocks() = default;
   ThreadBlocks(const ThreadBlocks&) = delete;
   ThreadBlocks& operator=(const ThreadBlocks&) = delete;

   // The thread's end: every block goes back with its values.
   ~ThreadBlocks()
   {
      for (Entry& entry : m_entries)
      {
         Drop(entry);
      }
   }

   CPerThreadCounters::Block* Find(const CPerThreadCounters::Registry* registry) const
   {
      for (const Entry& entry : m_entries)
      {
         if (entry.registry.get() == registry)
         {
            return entry.block;
         }
      }
      return nullptr;
   }

   CPerThreadCounters::Block* Add(const std::shared_ptr<CPerThreadCounters::Registry>& registry)
   {
      Entry& entry = m_entries[m_next];
      m_next = (m_next + 1) % kEntries;
      Drop(entry);
      entry.block = registry->Take();
      entry.registry = registry;
      return entry.block;
   }

private:
   static constexpr std::size_t kEntries = 4;

   static void Drop(Entry& entry)
   {
      if (entry.registry)
      {
         entry.registry->Give(entry.block);
         entry.registry.reset();
         entry.block = nullptr;
      }
   }

   Entry m_entries[kEntries];
   std::size_t m_next = 0;
};

thread_local ThreadBlocks t_blocks;

} // namespace

CPerThreadCounters::CPerThreadCounters() : m_registry(std::make_shared<Registry>()) {}

CPerThreadCounters::~CPerThreadCounters() = default;

CPerThreadCounters::Block& CPerThreadCounters::LocalBlock()
{
   if (Block* block = t_blocks.Find(m_registry.get()))
   {
      return *block;
   }
   return *t_blocks.Add(m_registry);
}

std::size_t CPerThreadCounters::BlockCount() const
{
   const std::lock_guard<std::mutex> guard(m_registry->lock);
   return m_registry->blocks.size();
}

CPerThreadCounters::Values CPerThreadCounters::Sum() const
{
   Values sum{};
   const std::lock_guard<std::mutex> guard(m_registry->lock);
   for (const std::unique_ptr<Block>& block : m_registry->blocks)
   {
      for (std::size_t i = 0; i < kCounters; ++i)
      {
         sum[i] += block->values[i].load(std::memory_order_relaxed);
      }
   }
   return sum;
}

} // namespace Velmora::Kelvane
