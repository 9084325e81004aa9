#include <server/WorkerThread.h>

#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/InOrderBufferList.h>
#include <Socket/Reference.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>
#include <server/EchoServer.h>
#include <server/QuietTrace.h>
#include <server/StageTimes.h>

#include <exception>

namespace Velmora::Kelvane
{

namespace
{

// A failed item: the connection cannot be trusted with more of its data.
void ShutDown(Socket::CAsyncSocket* socket)
{
   try
   {
      socket->ShutdownConnection();
   }
   catch (...)
   {
      // The socket reports its own shutdown failures through its manager.
   }
}

// The connection's sends held for the writes of one echo, so that its
// records reach the socket together: held when made (if the server holds
// them, see CSocketServer::HoldEchoSends), given back when it goes. The
// give-back's failure reaches the caller on a normal exit, as Write's would;
// while a write's failure unwinds the scope it is dropped, so that the
// write's failure is the one reported.
class CHeldEchoSends
{
public:
   // Not shared: the echo worker's own, for one echo.
   CHeldEchoSends(CSocketServer* server, Socket::CAsyncSocket* socket)
       : m_server(server != nullptr && server->HoldEchoSends(socket) ? server : nullptr),
         m_socket(socket)
   {
   }

   ~CHeldEchoSends() noexcept(false) // NOLINT(bugprone-exception-escape)
   {
      if (m_server == nullptr)
      {
         return;
      }
      try
      {
         m_server->ReleaseEchoSends(m_socket);
      }
      catch (...)
      {
         // Inside this handler the give-back's own exception no longer
         // counts: what is left is the one unwinding the echo's scope.
         if (std::uncaught_exceptions() == 0)
         {
            throw;
         }
      }
   }

   CHeldEchoSends(const CHeldEchoSends&) = delete;
   CHeldEchoSends& operator=(const CHeldEchoSends&) = delete;

private:
   CSocketServer* const m_server; // null: nothing held
   Socket::CAsyncSocket* const m_socket;
};

} // namespace

CThreadPool::WorkerThread::WorkerThread(Win32::CIOCompletionPort& dispatchPort,
                                        Win32::CEvent& dispatchCompleteEvent, CThreadPool& pool)
    : Win32::CThreadPool::WorkerThread(dispatchPort, dispatchCompleteEvent, pool), m_pool(pool)
{
}

CThreadPool::WorkerThread::~WorkerThread() = default;

void CThreadPool::WorkerThread::Process(std::uintptr_t completionKey, std::uint32_t numBytes,
                                        void* overlapped)
{
   auto* const socket = reinterpret_cast<Socket::CAsyncSocket*>(completionKey);
   auto* const buffer = static_cast<Socket::CBuffer*>(overlapped);
#if VELMORA_STAGE_TIMES
   if (StageTimes::CConnectionStamps* stamps = m_pool.GetStageStamps(socket);
       stamps && buffer && numBytes == MessageReady)
   {
      stamps->TakenByWorker(buffer->GetSequenceNumber());
   }
#endif
   try
   {
      switch (numBytes)
      {
      case ConnectionClosing:
         socket->Close();
         break;
      case MessageReady:
         ProcessMessages(socket, buffer);
         break;
      default:
         break;
      }
   }
   catch (const Win32::CException& e)
   {
      Win32::Output(L"Process - Exception - " + e.Where() + L" - " + e.Message());
      ShutDown(socket);
   }
   catch (...)
   {
      Win32::Output(L"Process - Unexpected exception");
      ShutDown(socket);
   }
   ReleaseReferences(socket, buffer);
}

void CThreadPool::WorkerThread::ProcessMessages(Socket::CAsyncSocket* socket,
                                                Socket::CBuffer* buffer)
{
   Socket::CInOrderBufferList* const list = m_pool.GetPerConnectionData(socket);
   if (!list || !buffer)
   {
      // Only an item queued past DispatchMessageReady, or for a connection
      // that was never announced, gets here.
      throw Win32::CException(L"CThreadPool::WorkerThread::ProcessMessages()",
                              list ? L"Unexpected: null pBuffer"
                                   : L"Unexpected: no per-connection data");
   }

   // This reference goes into the list if the message has to wait its turn.
   auto reference = Socket::TReference<Socket::CBuffer>::AddRef(buffer);
   Socket::CBuffer* next = list->GetNext(buffer);
   // The list holds it now, or hands it straight back as the next message.
   reference.release();

   // The due number advances only once a message has been echoed, so a
   // worker that meanwhile receives a later message of this connection parks
   // it, and this worker echoes it next: one message at a time, in order.
   // After a failed echo the connection is shut down, but the list still
   // moves on: the messages parked behind it are given up here, not left
   // to wait (and, under a flood, pile up) until the socket is released.
   std::exception_ptr failure;
#if VELMORA_STAGE_TIMES
   StageTimes::CConnectionStamps* const stamps = m_pool.GetStageStamps(socket);
#endif
   while (next)
   {
      if (!failure)
      {
         try
         {
#if VELMORA_STAGE_TIMES
            const std::uint32_t sequence = next->GetSequenceNumber();
            const std::int64_t started = stamps ? stamps->EchoStarting(sequence) : 0;
            EchoMessage(socket, next);
            if (stamps)
            {
               stamps->Echoed(sequence, started);
            }
#else
            EchoMessage(socket, next);
#endif
         }
         catch (...)
         {
            failure = std::current_exception();
         }
      }
      socket->RemovePendingBytes(kPendingBytesPerMessage);
      next->Release();
      next = list->ProcessAndGetNext();
   }
   if (failure)
   {
      std::rethrow_exception(failure);
   }
}

void CThreadPool::WorkerThread::EchoMessage(Socket::CAsyncSocket* socket,
                                            Socket::CBuffer* message) const
{
   const std::uint8_t* const data = message->GetData();
   const std::uint32_t length = message->GetUsed();
   // The dump costs more than the echo's encryption; the quiet trace drops
   // it anyway.
   if (!IsTraceQuiet())
   {
      Win32::Output(Win32::DumpData(data, length, 40));
   }

   // Three writes, three records; held, they reach the socket together, in as few sends as
   // their bytes fill buffers, instead of one send each.
   const CHeldEchoSends held(m_pool.GetEchoServer(socket), socket);
   const std::uint32_t part = length / 3;
   socket->Write(data, part);
   socket->Write(data + part, part);
   socket->Write(data + 2 * part, length - 2 * part);
}

} // namespace Velmora::Kelvane
