#pragma once

// Time-outs for accepted connections: a connection whose TLS handshake has
// not finished within the handshake time-out, or an established one that
// has received no bytes for the idle time-out, is closed abortively with one
// trace line naming its peer. One thread per timer serves every connection
// it watches (a process needs one timer per socket allocator): it wakes a
// few times per time-out, advances a coarse clock and looks at each watched
// connection, so a received buffer costs the I/O thread no more than a
// relaxed store of that clock into the connection's record.
//
// Lifetime rule: the record of a connection lives from Watch (before its
// first receive is posted) to Forget (when its last reference has gone, on
// the way back to the allocator). The timer takes no socket reference:
// Forget takes the timer's lock, so a socket the timer finds on its list,
// under that lock, cannot have gone back to the pool and been reused, and
// the timer closes it through the socket's own abortive close, which does
// nothing to a socket that is already closed.

#include <Socket/AsyncSocket.h>
#include <Socket/NodeList.h>
#include <Win32/CriticalSection.h>
#include <Win32/Event.h>
#include <Win32/Thread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Velmora::Socket
{

class CBuffer;

// Told of each connection a timer is about to close: on the timer's thread,
// with the timer's lock held (so the socket has not been handed back and
// its user data is still there). Must not call into the timer or throw.
class IConnectionTimerListener
{
public:
   virtual void OnTimingOut(CAsyncSocket* pSocket, bool inHandshake) noexcept = 0;

protected:
   ~IConnectionTimerListener() = default;
};

class CConnectionTimer : private Win32::CThread
{
public:
   using Milliseconds = std::chrono::milliseconds;

   // The start-up thread, before `allocator` hands out its first socket (the
   // timer reserves a user-data slot there). A zero time-out is off; with
   // both off nothing is ever closed.
   CConnectionTimer(CAsyncSocketAllocator& allocator, Milliseconds handshakeTimeout,
                    Milliseconds idleTimeout);

   // The owner: stops the thread (Stop) and frees the records still listed,
   // without touching their sockets.
   ~CConnectionTimer() override;

   CConnectionTimer(const CConnectionTimer&) = delete;
   CConnectionTimer& operator=(const CConnectionTimer&) = delete;

   // The owner, once: starts the thread (nothing starts with both time-outs
   // off).
   void Start();

   // The owner: ends the thread and waits for it; no connection is closed by
   // the timer afterwards. Idempotent. Call it after the servers using the
   // timer have shut down and before the I/O pool stops.
   void Stop();

   // The owner, before Start: told of every close (null: nobody). It must
   // outlive the timer's thread.
   void SetListener(IConnectionTimerListener* pListener) { m_pListener = pListener; }

   // Any thread: the time-outs (0: off).
   Milliseconds GetHandshakeTimeout() const { return m_handshakeTimeout; }
   Milliseconds GetIdleTimeout() const { return m_idleTimeout; }

   // The thread announcing the connection (the accept thread), before its
   // first receive is posted; no lock held. `address` holds the peer's IPv4
   // or IPv6 socket address (the accept's buffer; null or short: "unknown peer"),
   // read during the call only. With `inHandshake` the handshake time-out
   // runs from now, otherwise the idle time-out. The timer owns the record
   // it keeps in the socket's slot until Forget.
   void Watch(CAsyncSocket* socket, const CBuffer* address, bool inHandshake);

   // The thread handing the socket back (its last reference gone), no socket
   // lock held: drops the connection's record, if any. Takes the timer's
   // lock, which is therefore never taken under a socket's lock.
   void Forget(CAsyncSocket* socket);

   // I/O thread holding a reference, for every buffer of received bytes: the
   // idle clock restarts. Nothing but loads and at most one relaxed store.
   void DataReceived(CAsyncSocket* socket) const
   {
      if (m_idleTimeout.count() == 0)
      {
         return;
      }
      if (Record* record = GetRecord(socket))
      {
         // Never backwards: the end of a handshake is stamped precisely.
         const std::uint64_t now = m_now.load(std::memory_order_relaxed);
         if (record->m_lastActivity.load(std::memory_order_relaxed) < now)
         {
            record->m_lastActivity.store(now, std::memory_order_relaxed);
         }
      }
   }

   // Any thread holding a reference: true while the connection is watched
   // for its handshake.
   bool IsInHandshake(const CAsyncSocket* socket) const
   {
      const Record* pRecord = GetRecord(socket);
      return pRecord != nullptr &&
             pRecord->m_state.load(std::memory_order_relaxed) == State::Handshake;
   }

   // Any thread holding a reference: the handshake has finished; from now on
   // the idle time-out applies.
   void HandshakeFinished(CAsyncSocket* socket);

   // Any thread: the number of connections watched (records not yet
   // forgotten) and the number the timer has closed so far.
   std::uint32_t GetWatchedCount() const;
   std::uint64_t GetClosedCount() const { return m_closed.load(std::memory_order_relaxed); }

   // Any thread: the time on the timer's clock (since it was built).
   Milliseconds Now() const;

   // The timer's thread: CloseExpired(Now()).
   std::uint32_t CloseExpired();

   // The timer's thread, or a test driving a timer that was not started:
   // the coarse clock moves to the end of the period that begins `at`, and
   // every connection that has timed out by `at` is closed. Returns how many.
   std::uint32_t CloseExpired(Milliseconds at);

private:
   enum class State : std::uint8_t
   {
      Handshake,
      Established,
      Closed
   };

   // One watched connection; lives in the timer's list and in the socket's
   // user-data slot.
   struct Record : CNodeList::Node
   {
      CAsyncSocket* m_pSocket = nullptr;
      std::atomic<State> m_state{State::Handshake};
      // Coarse milliseconds of the timer's clock: when the handshake began,
      // then when bytes last arrived.
      std::atomic<std::uint64_t> m_lastActivity{0};
      // "a.b.c.d:port" or "[ipv6]:port" of the peer, for the trace line.
      char m_peer[64] = {};
   };

   int Run() override;

   Record* GetRecord(const CAsyncSocket* socket) const
   {
      return static_cast<Record*>(socket->GetUserData(m_slot));
   }

   const Milliseconds m_handshakeTimeout;
   const Milliseconds m_idleTimeout;
   // How often the thread looks: a tenth of the shorter time-out, between
   // 10 ms and 1 s.
   const Milliseconds m_period;
   const std::chrono::steady_clock::time_point m_epoch;
   const std::uint32_t m_slot;
   // The coarse clock: the end of the timer's current period, so that a
   // stamp taken from it is never older than the bytes it stands for and no
   // connection is closed before its time-out (at most two periods after).
   std::atomic<std::uint64_t> m_now{0};
   std::atomic<std::uint64_t> m_closed{0};
   mutable Win32::CCriticalSection m_lock;
   TNodeList<Record> m_records;
   Win32::CManualResetEvent m_stopEvent;
   IConnectionTimerListener* m_pListener = nullptr;
   bool m_started = false;
};

} // namespace Velmora::Socket
