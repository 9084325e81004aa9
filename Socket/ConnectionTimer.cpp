#include <Socket/ConnectionTimer.h>

#include <Platform/IO/BlockingSocket.h>
#include <Socket/Buffer.h>
#include <Win32/Exception.h>
#include <Win32/TraceLimit.h>
#include <Win32/Utils.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Velmora::Socket
{

namespace
{

constexpr const wchar_t* kSlotName = L"Velmora::Socket::CConnectionTimer";

// The accept's address buffer (an IPv4 or IPv6 socket address) as
// "a.b.c.d:port" or "[ipv6]:port".
void FormatPeer(const CBuffer* address, char (&text)[64])
{
   const std::string peer =
       address != nullptr ? Platform::InternetAddressText(address->GetData(), address->GetUsed())
                          : std::string("unknown peer");
   std::snprintf(text, sizeof text, "%s", peer.c_str());
}

std::chrono::milliseconds PeriodFor(std::chrono::milliseconds handshake,
                                    std::chrono::milliseconds idle)
{
   using std::chrono::milliseconds;
   milliseconds shorter = handshake.count() == 0 ? idle : handshake;
   if (idle.count() != 0)
   {
      shorter = std::min(shorter, idle);
   }
   return std::clamp(shorter / 10, milliseconds(10), milliseconds(1000));
}

} // namespace

CConnectionTimer::CConnectionTimer(CAsyncSocketAllocator& allocator, Milliseconds handshakeTimeout,
                                   Milliseconds idleTimeout)
    : m_handshakeTimeout(std::max(handshakeTimeout, Milliseconds(0))),
      m_idleTimeout(std::max(idleTimeout, Milliseconds(0))),
      m_period(PeriodFor(m_handshakeTimeout, m_idleTimeout)),
      m_epoch(std::chrono::steady_clock::now()), m_slot(allocator.RequestUserDataSlot(kSlotName)),
      m_now(static_cast<std::uint64_t>(m_period.count()))
{
}

CConnectionTimer::~CConnectionTimer()
{
   try
   {
      Stop();
   }
   catch (...)
   {
   }
   Win32::CCriticalSection::Owner lock(m_lock);
   while (Record* record = m_records.PopNode())
   {
      delete record;
   }
}

void CConnectionTimer::Start()
{
   if (m_handshakeTimeout.count() == 0 && m_idleTimeout.count() == 0)
   {
      return;
   }
   m_now.store(static_cast<std::uint64_t>((Now() + m_period).count()), std::memory_order_relaxed);
   Win32::CThread::Start();
   m_started = true;
}

void CConnectionTimer::Stop()
{
   if (!m_started)
   {
      return;
   }
   m_stopEvent.Set();
   Win32::CThread::Wait();
   m_started = false;
}

CConnectionTimer::Milliseconds CConnectionTimer::Now() const
{
   return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - m_epoch);
}

void CConnectionTimer::Watch(CAsyncSocket* socket, const CBuffer* address, bool inHandshake)
{
   auto* pRecord = new Record;
   pRecord->m_pSocket = socket;
   pRecord->m_state.store(inHandshake ? State::Handshake : State::Established,
                          std::memory_order_relaxed);
   pRecord->m_lastActivity.store(static_cast<std::uint64_t>(Now().count()),
                                 std::memory_order_relaxed);
   FormatPeer(address, pRecord->m_peer);
   {
      Win32::CCriticalSection::Owner lock(m_lock);
      m_records.PushNode(pRecord);
   }
   // Published to the I/O threads by the posting of the first receive.
   socket->SetUserData(m_slot, pRecord);
}

void CConnectionTimer::Forget(CAsyncSocket* socket)
{
   Record* pRecord = GetRecord(socket);
   if (pRecord == nullptr)
   {
      return;
   }
   socket->SetUserData(m_slot, nullptr);
   {
      // Waits for a pass of the timer that may be closing this very socket.
      Win32::CCriticalSection::Owner lock(m_lock);
      m_records.RemoveNode(pRecord);
   }
   delete pRecord;
}

void CConnectionTimer::HandshakeFinished(CAsyncSocket* socket)
{
   Record* pRecord = GetRecord(socket);
   if (pRecord == nullptr)
   {
      return;
   }
   pRecord->m_lastActivity.store(static_cast<std::uint64_t>(Now().count()),
                                 std::memory_order_relaxed);
   // Released with the state, so that the timer measures the idle time from
   // here; a timer that has closed the connection meanwhile keeps Closed.
   State expected = State::Handshake;
   pRecord->m_state.compare_exchange_strong(expected, State::Established, std::memory_order_release,
                                            std::memory_order_relaxed);
}

std::uint32_t CConnectionTimer::GetWatchedCount() const
{
   Win32::CCriticalSection::Owner lock(m_lock);
   return m_records.Count();
}

std::uint32_t CConnectionTimer::CloseExpired()
{
   return CloseExpired(Now());
}

std::uint32_t CConnectionTimer::CloseExpired(Milliseconds at)
{
   const auto now = static_cast<std::uint64_t>(std::max(at, Milliseconds(0)).count());
   m_now.store(now + static_cast<std::uint64_t>(m_period.count()), std::memory_order_relaxed);

   std::vector<std::string> lines;
   {
      // Held while closing: a socket on the list has not been handed back
      // (Forget waits here), so it cannot have been reused.
      Win32::CCriticalSection::Owner lock(m_lock);
      for (Record* record = m_records.Head(); record != nullptr;
           record = TNodeList<Record>::Next(record))
      {
         State state = record->m_state.load(std::memory_order_acquire);
         if (state == State::Closed)
         {
            continue;
         }
         const bool handshake = state == State::Handshake;
         const Milliseconds limit = handshake ? m_handshakeTimeout : m_idleTimeout;
         const std::uint64_t since = record->m_lastActivity.load(std::memory_order_relaxed);
         if (limit.count() == 0 || since >= now ||
             now - since < static_cast<std::uint64_t>(limit.count()))
         {
            continue;
         }
         // A handshake that finished just now is looked at again next time.
         if (!record->m_state.compare_exchange_strong(state, State::Closed,
                                                      std::memory_order_relaxed))
         {
            continue;
         }
         lines.push_back(std::string(handshake ? "Handshake time-out - " : "Idle time-out - ") +
                         record->m_peer);
         if (m_pListener != nullptr)
         {
            m_pListener->OnTimingOut(record->m_pSocket, handshake);
         }
         try
         {
            record->m_pSocket->AbortiveClose();
         }
         catch (...)
         {
            // A hook of the close that throws leaves the others to close.
         }
      }
   }

   m_closed.fetch_add(lines.size(), std::memory_order_relaxed);
   // A peer can open connections that time out as fast as it can connect:
   // a few lines a second of each kind, and a count of the rest.
   static Win32::CTraceLimit handshakeTimeouts;
   static Win32::CTraceLimit idleTimeouts;
   for (const std::string& line : lines)
   {
      (line.starts_with("Handshake") ? handshakeTimeouts : idleTimeouts)
          .Output(Win32::ToWideString(line));
   }
   return static_cast<std::uint32_t>(lines.size());
}

int CConnectionTimer::Run()
{
   while (!m_stopEvent.Wait(static_cast<std::uint32_t>(m_period.count())))
   {
      try
      {
         CloseExpired();
      }
      catch (...)
      {
         // A hook that throws while a connection closes must not end the
         // timer; the next pass goes on with the others.
      }
   }
   return 0;
}

} // namespace Velmora::Socket
