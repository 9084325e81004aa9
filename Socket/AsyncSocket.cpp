/*
 * Runs one connection's life on a pooled, reference-counted socket object and reports its events
 * to the manager given to Attach. The allocator reuses an object or makes one, and Attach resets
 * it and takes the first reference; dropping the last one in Release closes the handle if it is
 * still open and then hands the object back through the manager. The handle is shut down and
 * closed under the object's lock, while writes and pending bytes are counted in atomics without
 * it. Outstanding writes put off the shutdown of the send side, and pending bytes hold back the
 * next receive until enough output has drained.
 */
#include <Socket/AsyncSocket.h>

#include <Platform/System/Error.h>
#include <Socket/AddressText.h>
#include <Socket/Buffer.h>
#include <Win32/SharedCriticalSection.h>

namespace Velmora::Socket
{

namespace
{

std::wstring Flag(bool value)
{
   return value ? L"1" : L"0";
}

int ToWinsockDirection(ShutdownHow how)
{
   switch (how)
   {
   case ShutdownBoth:
      return Platform::kShutdownBoth;
   case ShutdownSend:
      return Platform::kShutdownSend;
   default:
      return Platform::kShutdownReceive;
   }
}

} // namespace

// CAsyncSocket::SocketClosedException

CAsyncSocket::SocketClosedException::SocketClosedException(const std::wstring& where,
                                                           const CAsyncSocket* socket)
    : CException(where, L"Socket is closed: " + AddressText(socket))
{
}

// CAsyncSocket::SequenceData

void CAsyncSocket::SequenceData::Reset()
{
   // Each connection numbers its operations from 0 again, so a reused socket must not carry on
   // with the numbers of the one before.
   for (auto& number : m_numbers)
   {
      number.store(0, std::memory_order_relaxed);
   }
   m_outOfSequenceWrites.Reset();
}

// CAsyncSocket

CAsyncSocket::CAsyncSocket(bool useSequencing, std::size_t numUserDataSlots,
                           Win32::ISharedCriticalSection& lockPool)
    : m_numUserDataEntries(numUserDataSlots + (useSequencing ? 1 : 0)),
      m_userData(new void*[m_numUserDataEntries]()),
      m_criticalSection(lockPool.GetCriticalSection(reinterpret_cast<std::uintptr_t>(this))),
      m_useSequencing(useSequencing)
{
   // With sequencing, entry 0 of the user data belongs to the socket itself; GetUserData and
   // SetUserData shift their index by one to keep it out of callers' reach.
   if (m_useSequencing)
   {
      m_pSequenceData = std::make_unique<SequenceData>(m_criticalSection);
      m_userData[0] = m_pSequenceData.get();
   }
}

CAsyncSocket::~CAsyncSocket() = default;

// Prepares a new or reused object for one connection. A throw leaves the handle invalid and the
// reference count untouched, so Allocate can put the object straight back into the pool.
void CAsyncSocket::Attach(IAsyncSocketManager& manager, SocketHandle socket)
{
   if (IsValid())
   {
      throw Win32::CException(L"CAsyncSocket::Attach()", L"Socket already attached");
   }

   m_pManager = &manager;
   m_socket.store(socket, std::memory_order_release);

   if (socket == Platform::kInvalidSocket)
   {
      throw Win32::CException(L"CAsyncSocket::Socket()", L"Invalid socket");
   }

   // A reused object still holds the previous connection's pointers.
   for (std::size_t i = 0; i < m_numUserDataEntries; ++i)
   {
      m_userData[i] = nullptr;
   }

   // InternalClose left this set; without the reset, BeginWrite would refuse the new connection's
   // writes.
   m_writeShutdown = false;
   m_closing = false;
   m_clientClosed = 0;
   m_accepted = false;
   m_outstandingWrites = 0;
   m_postedWriteRequests = 0;
   m_pendingBytes = 0;
   m_pendingBound = 0;
   m_readHeldBack = false;
   m_pHeldBackRead = nullptr;

   // The loop above cleared entry 0 as well, so the sequence data is entered again.
   if (m_useSequencing)
   {
      m_pSequenceData->Reset();
      m_userData[0] = m_pSequenceData.get();
   }

   // Not AddRef, which throws when the count rises from 0, and 0 is where Release left a reused
   // socket.
   m_ref.fetch_add(1, std::memory_order_acq_rel);
}

void CAsyncSocket::Read(CBuffer* buffer)
{
   if (!IsValid())
   {
      throw SocketClosedException(L"CAsyncSocket::Read()", this);
   }
   m_pManager->Read(this, buffer);
}

void CAsyncSocket::Read()
{
   Read(nullptr);
}

// Like Read without a buffer, but a closed socket is an answer instead of an exception.
bool CAsyncSocket::TryRead()
{
   if (!IsValid())
   {
      return false;
   }
   m_pManager->Read(this, nullptr);
   return true;
}

// When this throws, TryWrite has already released the buffer, so the caller must not release it
// again.
void CAsyncSocket::Write(CBuffer* buffer)
{
   if (!TryWrite(buffer))
   {
      throw SocketClosedException(L"CAsyncSocket::Write()", this);
   }
}

void CAsyncSocket::Write(const char* data, std::uint32_t dataLength)
{
   if (!TryWrite(data, dataLength))
   {
      throw SocketClosedException(L"CAsyncSocket::Write()", this);
   }
}

void CAsyncSocket::Write(const unsigned char* data, std::uint32_t dataLength)
{
   Write(reinterpret_cast<const char*>(data), dataLength);
}

bool CAsyncSocket::TryWrite(CBuffer* buffer)
{
   // BeginWrite comes last because it raises the count of outstanding writes: a write refused here
   // must leave nothing for WriteCompleted to take back.
   if (!IsValid() || !BeginWrite())
   {
      buffer->Release();
      return false;
   }
   m_pManager->Write(this, buffer);
   return true;
}

bool CAsyncSocket::TryWrite(const char* data, std::uint32_t dataLength)
{
   if (!IsValid() || !BeginWrite())
   {
      return false;
   }
   m_pManager->Write(this, data, dataLength);
   return true;
}

void CAsyncSocket::AddRef()
{
   if (m_ref.fetch_add(1, std::memory_order_relaxed) + 1 == 1)
   {
      throw Win32::CException(
          L"CAsyncSocket::AddRef()",
          L"Reference count incremented from 0 - usually because you're calling AddRef() on the "
          L"socket passed to you in OnSocketReleased() and that's not allowed.");
   }
}

// Dropping the last reference closes an open socket first and hands the object back on a later
// pass. For an accepted connection whose manager answers false: the count goes 1 to 0, the
// self-reference makes it 1, AbortiveClose invalidates the handle, and the Release at the end
// reaches 0 again, now with a closed socket, and calls ReleaseSocket.
void CAsyncSocket::Release()
{
   const std::int32_t ref = m_ref.fetch_sub(1, std::memory_order_acq_rel) - 1;

   if (ref < 0)
   {
      throw "TODO";
   }

   if (ref > 0)
   {
      return;
   }

   if (!IsValid())
   {
      m_pManager->ReleaseSocket(this);
      return;
   }

   // The socket holds itself while it closes, so that a hook that takes and
   // drops references of its own cannot hand it back underneath us.
   m_ref.fetch_add(1, std::memory_order_relaxed);

   // An unaccepted socket, or one already closing, is reset; otherwise the manager is asked
   // once, and a false answer resets it too.
   if (!m_accepted || m_closing.exchange(true) || !m_pManager->OnConnectionClosing(this))
   {
      AbortiveClose();
   }

   // Drops the self-reference. If the manager answered true but left the socket open with no other
   // reference, the next pass finds m_closing set and resets it.
   Release();
}

void CAsyncSocket::Shutdown()
{
   Shutdown(ShutdownSend);
}

void CAsyncSocket::ShutdownConnection()
{
   Shutdown(ShutdownBoth);
}

void CAsyncSocket::Shutdown(ShutdownHow how)
{
   // Set before the count is read, while WriteCompleted lowers the count before it reads this
   // flag. So either this call sees no writes left or the last completion sees the flag, and the
   // send side does get its shutdown.
   if (how == ShutdownSend || how == ShutdownBoth)
   {
      m_writeShutdown = true;
   }

   // With 2 writes outstanding, ShutdownBoth shuts only the receive side now; the completions take
   // the count to 1 and then 0, and the second one calls Shutdown(ShutdownSend), which then passes
   // this test.
   if (m_outstandingWrites.fetch_add(0) > 0)
   {
      // The send direction is shut by the last WriteCompleted.
      if (how == ShutdownBoth)
      {
         how = ShutdownReceive;
      }
      else if (how == ShutdownSend)
      {
         return;
      }
   }

   // A refusal leaves the handle alone, but m_writeShutdown stays set, so new writes are still
   // turned away.
   if (!m_pManager->AllowShutdown(this, how))
   {
      return;
   }

   ShutdownSocket(how);
}

void CAsyncSocket::ShutdownSocket(ShutdownHow how)
{
   std::uint32_t error = 0;
   {
      // Under the lock no close can run, so the handle cannot be closed and
      // its number reused by another connection while we shut it down.
      Win32::CCriticalSection::Owner lock(m_criticalSection);
      if (IsValid())
      {
         error = Platform::ShutdownSocket(GetSocket(), ToWinsockDirection(how));
      }
   }
   if (error != 0)
   {
      m_pManager->OnError(this, L"CAsyncSocketConnectionManager::Server::Shutdown() - " +
                                    Win32::GetLastErrorMessage(error));
   }
}

// Until this is called, Release resets the socket without asking OnConnectionClosing, and
// InternalClose does not report OnConnectionClosed.
void CAsyncSocket::SetAccepted()
{
   m_accepted = true;
}

// The manager is asked under the lock, so the handle cannot be closed elsewhere between its answer
// and the close; a false answer leaves the socket open.
void CAsyncSocket::Close()
{
   Win32::CCriticalSection::Owner lock(m_criticalSection);
   if (IsValid() && m_pManager->AllowClose(this))
   {
      InternalClose();
   }
}

void CAsyncSocket::AbortiveClose()
{
   Win32::CCriticalSection::Owner lock(m_criticalSection);
   if (!IsValid())
   {
      return;
   }
   // Must precede the close, because the linger setting is what turns it into a reset. A failure
   // is only reported, and the socket is closed all the same.
   if (const std::uint32_t error = Platform::SetAbortiveLinger(GetSocket()); error != 0)
   {
      m_pManager->OnError(this, L"CAsyncSocket::AbortiveClose() - setsockopt(SO_LINGER) - " +
                                    Win32::GetLastErrorMessage(error));
   }
   InternalClose();
}

// The closing paths meet here. Their callers already hold the lock, so it has to be recursive; the
// validity test makes a second close do nothing, and OnConnectionClosed comes once per accepted
// connection.
void CAsyncSocket::InternalClose()
{
   Win32::CCriticalSection::Owner lock(m_criticalSection);
   if (!IsValid())
   {
      return;
   }
   if (const std::uint32_t error = Platform::CloseSocket(GetSocket()); error != 0)
   {
      m_pManager->OnError(this, L"CAsyncSocket::InternalClose() - closesocket - " +
                                    Win32::GetLastErrorMessage(error));
   }
   // Marked invalid even if the close reported an error, so the handle is not closed twice.
   m_socket.store(Platform::kInvalidSocket, std::memory_order_release);
   m_writeShutdown = true;
   if (m_accepted)
   {
      m_pManager->OnConnectionClosed(this);
   }
}

// Several operations can fail from one reset. The first reports it and closes the socket; the
// others find the handle invalid and stay silent.
void CAsyncSocket::HandleError(std::uint32_t error)
{
   Win32::CCriticalSection::Owner lock(m_criticalSection);
   if (IsValid())
   {
      m_pManager->OnConnectionReset(this, error);
      InternalClose();
   }
}

void CAsyncSocket::HandleOperation(void* overlapped, std::uint32_t bytes, std::uint32_t error)
{
   m_pManager->HandleOperation(this, CBuffer::FromOverlapped(overlapped), bytes, error);
}

void CAsyncSocket::OnClientClose()
{
   Win32::CCriticalSection::Owner lock(m_criticalSection);
   // The exchange lets just the first notice through, whether it comes from a receive or from a
   // failed operation; the receive side is shut before the manager hears of it.
   if (m_clientClosed.exchange(1) == 0)
   {
      Shutdown(ShutdownReceive);
      m_pManager->OnConnectionClientClose(this);
   }
}

// Sorts a failure by its code: a shut-down direction counts as the peer's end, a reset or abort
// closes the socket, and the rest is reported without closing it here. WSAENOTSOCK is dropped only
// once the handle is invalid; on an open socket it is reported like the others.
void CAsyncSocket::HandleFailedOperation(ConnectionErrorSource kind, CBuffer* buffer,
                                         std::uint32_t error)
{
   if (error == Platform::kWSAESHUTDOWN)
   {
      OnClientClose();
   }
   else if (error == Platform::kWSAECONNRESET || error == Platform::kWSAECONNABORTED)
   {
      HandleError(error);
   }
   else if (error == Platform::kWSAENOTSOCK && !IsValid())
   {
      // A post that raced with the close; nothing is left to report.
   }
   else
   {
      Win32::CCriticalSection::Owner lock(m_criticalSection);
      m_pManager->OnConnectionError(kind, this, buffer, error);
   }
}

// Admits a write and counts it; after true, a WriteCompleted must follow, or a later shutdown of
// the send side waits forever.
bool CAsyncSocket::BeginWrite()
{
   if (m_writeShutdown)
   {
      return false;
   }
   m_outstandingWrites.fetch_add(1);
   return true;
}

// Counts a write without looking at m_writeShutdown, so it also works once new writes are refused.
// It needs its WriteCompleted just the same.
void CAsyncSocket::IncrementOutstandingWrites()
{
   m_outstandingWrites.fetch_add(1);
}

void CAsyncSocket::WriteCompleted()
{
   const std::int32_t writes = m_outstandingWrites.fetch_sub(1) - 1;
   if (writes == 0)
   {
      if (m_writeShutdown)
      {
         Shutdown(ShutdownSend);
      }
   }
   else if (writes < 0)
   {
      Win32::Output(L"WriteCompleted() result < 0");
      throw "TODO";
   }
}

void CAsyncSocket::SetPendingBytesBound(std::uint32_t bound)
{
   m_pendingBound = bound;
}

void CAsyncSocket::AddPendingBytes(std::uint32_t bytes)
{
   m_pendingBytes.fetch_add(bytes);
}

void CAsyncSocket::RemovePendingBytes(std::uint32_t bytes)
{
   // fetch_sub returns the old count, so the bytes are taken off again to get this call's own
   // result. With a bound of 1000, going from 600 to 450 resumes the receive, since 900 is below
   // 1000; stopping at 500 does not.
   const std::int64_t pending = m_pendingBytes.fetch_sub(bytes) - bytes;
   // Sequentially consistent with HoldBackRead: either this drain sees the
   // receive held back, or the holder sees the drained count.
   if (m_readHeldBack.load() && HasDrained(pending))
   {
      m_pManager->ResumeRead(this);
   }
}

// Doubles the count instead of halving the bound: half of 1 would round to 0, and no count is
// below that.
bool CAsyncSocket::HasDrained(std::int64_t pending) const
{
   // Below half the bound, also for a bound of 1.
   return pending * 2 < m_pendingBound.load();
}

// A bound of 0 means no limit. Holding starts at the full bound and ends below half of it, so a
// count hovering near the limit does not switch reading on and off.
bool CAsyncSocket::HasReachedPendingBound() const
{
   const std::int64_t bound = m_pendingBound.load();
   return bound != 0 && m_pendingBytes.load() >= bound;
}

// True means the receive is parked here, or a drain has already taken it, and the caller must not
// post it; false leaves the buffer with the caller to go on as usual.
bool CAsyncSocket::HoldBackRead(CBuffer* buffer)
{
   if (!HasReachedPendingBound())
   {
      return false;
   }

   {
      Win32::CCriticalSection::Owner lock(m_criticalSection);
      if (!IsValid() || m_pHeldBackRead != nullptr)
      {
         // A closed socket's receive fails at once and gives its references
         // back; only one receive is ever held.
         return false;
      }
      // The parked buffer gets a reference of its own, which passes to whoever calls
      // TakeHeldBackRead.
      buffer->AddRef();
      m_pHeldBackRead = buffer;
      m_readHeldBack.store(true);
   }

   // A drain between the test above and the store saw nothing held back.
   if (HasDrained(m_pendingBytes.load()))
   {
      {
         Win32::CCriticalSection::Owner lock(m_criticalSection);
         if (m_pHeldBackRead != buffer)
         {
            // A drain took it and posts it again.
            return true;
         }
         m_pHeldBackRead = nullptr;
         m_readHeldBack.store(false);
      }
      // Not the last reference: the caller's packet holds one.
      buffer->Release();
      return false;
   }
   return true;
}

// Taking and clearing under the lock gives the buffer to only one of several drains; the others
// get null. The reference from HoldBackRead goes along with it.
CBuffer* CAsyncSocket::TakeHeldBackRead()
{
   Win32::CCriticalSection::Owner lock(m_criticalSection);
   CBuffer* pBuffer = m_pHeldBackRead;
   m_pHeldBackRead = nullptr;
   m_readHeldBack.store(false);
   return pBuffer;
}

std::uint32_t CAsyncSocket::GetNextSequenceNumber(std::size_t index)
{
   if (!m_useSequencing)
   {
      return 0;
   }
   // Yields the value before the increment, so each index starts at 0 after a Reset.
   return m_pSequenceData->m_numbers[index].fetch_add(1, std::memory_order_relaxed);
}

CBuffer* CAsyncSocket::GetNextBufferToWrite(CBuffer* buffer)
{
   // Without sequencing the argument comes straight back, so asking with null for a following
   // buffer gets null.
   if (!m_useSequencing)
   {
      return buffer;
   }
   if (buffer != nullptr)
   {
      return m_pSequenceData->m_outOfSequenceWrites.GetNext(buffer);
   }
   return m_pSequenceData->m_outOfSequenceWrites.ProcessAndGetNext();
}

// With sequencing, index 0 is entry 1 and index 2 is entry 3. The index must be below the number
// of slots the socket was built with.
void* CAsyncSocket::GetUserData(std::size_t index) const
{
   return m_userData[index + (m_useSequencing ? 1 : 0)];
}

void CAsyncSocket::SetUserData(std::size_t index, void* data)
{
   m_userData[index + (m_useSequencing ? 1 : 0)] = data;
}

std::wstring CAsyncSocket::DebugString() const
{
   // The values are loaded one by one without the lock, so on a busy socket the text may mix
   // different moments.
   return L"this: " + AddressText(this) + L" Ref: " + std::to_wstring(m_ref.load()) +
          L" OS Writes: " + std::to_wstring(m_outstandingWrites.load()) + L" WriteShutdown: " +
          Flag(m_writeShutdown) + L" Closing: " + Flag(m_closing) + L" ClientClosed: " +
          std::to_wstring(m_clientClosed.load()) + L" Accepted: " + Flag(m_accepted);
}

// CAsyncSocketAllocator

CAsyncSocketAllocator::CAsyncSocketAllocator(Win32::ISharedCriticalSection& lockPool,
                                             std::uint32_t maxFreeSockets, std::uint32_t baseSlots,
                                             bool useSequencing)
    : m_pool(maxFreeSockets, 1), m_baseSlots(baseSlots), m_useSequencing(useSequencing),
      m_lockPool(lockPool)
{
}

CAsyncSocketAllocator::~CAsyncSocketAllocator()
{
   ReleaseSockets();
}

// The same name gets the same slot again. Named slots follow the base slots: with 2 of those, the
// name at index 1 gets slot 3.
std::uint32_t CAsyncSocketAllocator::RequestUserDataSlot(const std::wstring& name)
{
   Win32::CCriticalSection::Owner lock(m_criticalSection);
   // A socket's slot array is sized when it is made, so a name added later would point past the
   // end of the existing ones.
   if (m_slotNames.IsLocked())
   {
      throw Win32::CException(L"CAsyncSocketAllocator::RequestUserDataSlot()",
                              L"Too late, a socket has already been allocated");
   }
   return static_cast<std::uint32_t>(m_slotNames.FindOrAdd(name)) + m_baseSlots;
}

CAsyncSocket* CAsyncSocketAllocator::Allocate(IAsyncSocketManager& manager,
                                              Platform::SocketHandle socket)
{
   CAsyncSocket* pSocket = m_pool.TakeFree();
   if (pSocket == nullptr)
   {
      std::size_t namedSlots = 0;
      {
         Win32::CCriticalSection::Owner lock(m_criticalSection);
         // Closes the list of names and gives their number, which fixes the array size for the
         // sockets made from here on.
         namedSlots = m_slotNames.Lock();
      }
      pSocket = new CAsyncSocket(m_useSequencing, m_baseSlots + namedSlots, m_lockPool);
      OnSocketCreated();
   }

   try
   {
      pSocket->Attach(manager, socket);
   }
   catch (...)
   {
      // A socket that could not be attached goes back to the pool unused;
      // the handle (if any) stays the caller's.
      Release(pSocket);
      throw;
   }

   // Listed only once attached: the walks over the sockets in use never
   // meet one half made.
   m_pool.Activate(pSocket);
   return pSocket;
}

void CAsyncSocketAllocator::Release(CAsyncSocket* socket)
{
   // The pool decides whether to keep the socket; the action runs only for one it does not keep.
   m_pool.GiveBackOrDestroy(socket, [this](CAsyncSocket* unkept) { DestroySocket(unkept); });
}

void CAsyncSocketAllocator::AbortiveCloseAll()
{
   // A close may hand the socket back on this thread, which takes the
   // pool's (recursive) lock again; the walk has its successor already.
   m_pool.ForEachInUse([](CAsyncSocket* socket) { socket->AbortiveClose(); });
}

void CAsyncSocketAllocator::ForEachInUse(const std::function<void(CAsyncSocket*)>& action)
{
   m_pool.ForEachInUse(action);
}

void CAsyncSocketAllocator::ReleaseSockets()
{
   // Both actions handed to Drain delete the socket, so no pointer to a pooled socket may be used
   // after this.
   const auto destroy = [this](CAsyncSocket* socket) { DestroySocket(socket); };
   m_pool.Drain(destroy, destroy);
}

std::wstring CAsyncSocketAllocator::DebugString() const
{
   return m_pool.DebugListing();
}

// The notice follows the delete and carries no pointer, because the object is gone by then.
void CAsyncSocketAllocator::DestroySocket(CAsyncSocket* socket)
{
   delete socket;
   OnSocketDestroyed();
}

} // namespace Velmora::Socket
