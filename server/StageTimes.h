#pragma once

// Where a message's time goes inside kelvane, stage by stage. The classes are
// always built (and tested); the program stamps its messages only in a build
// configured with -DVELMORA_STAGE_TIMES=ON, which traces the table at the
// orderly shutdown (docs/scaling.md). Without the option no stamp is taken on
// any path.
//
// The stages of one message, each from the stamp before it:
// - request port: the I/O thread that completed the message dispatches it
//   until the pool thread takes it from its request port;
// - hand-over: until a worker has taken the item from the dispatch port;
// - in-order wait: until its echo starts (a later message of a connection
//   whose earlier one is still being echoed waits in the connection's list
//   and is echoed by that worker next);
// - echo: the three writes (the encryption and the posting of the records);
// - I/O queue: until the last record posted by then has been sent by an I/O
//   thread (its send completed);
// - total: from the dispatch to that send.
// A record that another thread encrypts later (its pump was busy) is not
// waited for, so the I/O queue of such a message is counted short.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Velmora::Kelvane::StageTimes
{

enum class Stage : std::uint32_t
{
   RequestPort,
   HandOver,
   InOrderWait,
   Echo,
   IOQueue,
   Total,
   kCount
};

// What one stage has gathered: a count, the mean and the median, in nanoseconds (the median
// to within 1/16 of its value).
struct Summary
{
   std::uint64_t count = 0;
   double meanNs = 0;
   double p50Ns = 0;
   double p99Ns = 0;
};

// Any thread: one message spent `ns` in `stage` (a negative time counts as 0).
void Add(Stage stage, std::int64_t ns) noexcept;

// Any thread: what `stage` has gathered so far.
Summary Summarise(Stage stage) noexcept;

// Any thread, while nothing adds: forgets everything gathered.
void Reset() noexcept;

// Any thread: the table, one line per stage ("Stage times: request port 1234 messages, mean
// 12.3 us, p50 10.1 us, p99 40.2 us"), lines ended by "\n".
std::wstring Table();

// The stamps of one connection's messages on their way, kept from the accept until the socket
// is released. Each call is made by the thread that has the message at that point, so a
// message's stamps are written one after the other along the hand-overs that order them.
// At most kSlots messages of a connection can be on their way at once without their stamps
// mixing (the back-pressure bound lets 64 wait for a worker).
class CConnectionStamps
{
public:
   static constexpr std::size_t kSlots = 128;

   // The I/O thread that dispatches message `sequence`.
   void Dispatched(std::uint32_t sequence) noexcept;
   // The pool thread, as it takes the message from its request port.
   void TakenByPool(std::uint32_t sequence) noexcept;
   // The worker that took the message: adds its request-port and hand-over times.
   void TakenByWorker(std::uint32_t sequence) noexcept;
   // The worker about to echo the message: adds its in-order wait; returns the time now.
   std::int64_t EchoStarting(std::uint32_t sequence) noexcept;
   // The worker that has written the message: adds its echo time; the message then waits
   // for the records posted so far to be sent.
   void Echoed(std::uint32_t sequence, std::int64_t startedNs) noexcept;
   // The thread that posts a record of cipher text for sending.
   void CipherTextPosted() noexcept;
   // The I/O thread whose send of a record has completed: adds the I/O-queue and total times
   // of every message whose records are all sent now.
   void CipherTextSent() noexcept;

private:
   struct Slot
   {
      std::atomic<std::int64_t> dispatched{0};
      std::atomic<std::int64_t> pool{0};
      std::atomic<std::int64_t> worker{0};
   };
   struct Awaiting
   {
      std::uint64_t posted = 0;
      std::int64_t echoed = 0;
      std::int64_t dispatched = 0;
   };

   Slot& SlotOf(std::uint32_t sequence) noexcept { return m_slots[sequence % kSlots]; }
   // With m_lock: adds the times of the awaiting messages whose records are sent, at `now`.
   void CompleteSentLocked(std::int64_t now) noexcept;

   std::array<Slot, kSlots> m_slots;
   std::atomic<std::uint64_t> m_posted{0};
   std::mutex m_lock;
   // Guarded by m_lock: records sent, and the echoed messages waiting for theirs (a ring,
   // oldest first; a message that finds it full is not counted).
   std::uint64_t m_sent = 0;
   std::array<Awaiting, kSlots> m_awaiting;
   std::size_t m_first = 0;
   std::size_t m_awaitingCount = 0;
};

} // namespace Velmora::Kelvane::StageTimes
