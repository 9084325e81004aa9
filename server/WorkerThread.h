#pragma once

// An echo worker: takes the pool's work items and, for each connection, echoes
// its messages one at a time in sequence order, or closes it.

#include <server/ThreadPool.h>

#include <cstdint>

namespace Velmora::Kelvane
{

class CThreadPool::WorkerThread : public Win32::CThreadPool::WorkerThread
{
public:
   // The pool thread (CreateWorkerThread).
   WorkerThread(Win32::CIOCompletionPort& dispatchPort, Win32::CEvent& dispatchCompleteEvent,
                CThreadPool& pool);

   // The worker's own thread, as it leaves the pool.
   ~WorkerThread() override;

private:
   // The worker's thread, no lock held: closes the connection or echoes the
   // message, then gives back the item's references whatever happened. A
   // failure is traced and shuts the connection down; nothing propagates.
   void Process(std::uintptr_t completionKey, std::uint32_t numBytes, void* overlapped) override;

   // Echoes `buffer` if it is the connection's due message, then every parked
   // message that is due after it; otherwise parks it (under the socket's
   // lock) for the worker echoing its predecessor.
   void ProcessMessages(Socket::CAsyncSocket* socket, Socket::CBuffer* buffer);

   // Traces the message as a dump and writes it back in three parts.
   void EchoMessage(Socket::CAsyncSocket* socket, Socket::CBuffer* message) const;

   CThreadPool& m_pool;
};

} // namespace Velmora::Kelvane
