#pragma once

// Shared pieces of the socket engine tests: a completion queue that a test
// pumps by hand, loopback connection pairs, a blocking peer, and a manager
// that records its hooks.

#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/CompletionQueue.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Platform/System/Error.h>
#include <Platform/Text/Utf8.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionManager.h>
#include <Socket/IOPool.h>
#include <Socket/Socket.h>
#include <Win32/SharedCriticalSection.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Socket::Fixture
{

// 127.0.0.1 in network byte order.
inline std::uint32_t LoopbackAddress()
{
   return Platform::ParseDottedAddress("127.0.0.1");
}

// The port a listening or connected handle is bound to, in host byte order.
inline std::uint16_t BoundPort(Platform::SocketHandle socket)
{
   Platform::SocketAddressIPv4 address;
   std::uint32_t length = sizeof address;
   Platform::GetSockName(socket, &address, &length);
   return static_cast<std::uint16_t>((address.port >> 8) | ((address.port & 0xFF) << 8));
}

// An I/O pool without threads: every packet, dispatched or completed by the
// socket layer, waits in the queue until the test pumps it, so a test decides
// which packet is handled when.
class ManualIOPool : public IIOPool
{
public:
   void Dispatch(std::uintptr_t key, void* overlapped, std::uint32_t bytes) override
   {
      m_queue.Post(Platform::CompletionPacket{key, bytes, overlapped, 0});
   }

   void AssociateDevice(int device, std::uintptr_t key) override
   {
      if (const std::uint32_t error = Platform::AssociateSocket(m_queue, device, key); error != 0)
      {
         throw Win32::CWin32Exception(L"ManualIOPool::AssociateDevice()", error);
      }
   }

   // Takes the next packet without handling it; false if none came in time.
   bool Take(Platform::CompletionPacket& packet, std::int64_t timeoutMs = 5000)
   {
      return m_queue.Get(packet, timeoutMs);
   }

   // Hands a packet to its key as an I/O worker does.
   static void Handle(const Platform::CompletionPacket& packet)
   {
      auto* handler = reinterpret_cast<IIOCompletionHandler*>(packet.key);
      if (packet.error != 0)
      {
         handler->HandleError(packet.error);
      }
      handler->HandleOperation(packet.overlapped, packet.bytes, packet.error);
   }

   // Takes and handles one packet; returns its operation code (0 if none).
   std::uint32_t PumpOne(std::int64_t timeoutMs = 5000)
   {
      Platform::CompletionPacket packet;
      if (!Take(packet, timeoutMs))
      {
         return 0;
      }
      const std::uint32_t operation =
          packet.overlapped ? CBuffer::FromOverlapped(packet.overlapped)->GetOperation() : 0;
      Handle(packet);
      return operation;
   }

   // Handles every packet that arrives within `quietMs` of the last one.
   void PumpUntilQuiet(std::int64_t quietMs = 100)
   {
      while (PumpOne(quietMs) != 0)
      {
      }
   }

private:
   Platform::CompletionQueue m_queue;
};

// A connected loopback pair: a blocking peer and the handle of the accepted
// end, which the test hands to the engine.
struct LoopbackPair
{
   std::unique_ptr<CSocket> peer;
   Platform::SocketHandle accepted = Platform::kInvalidSocket;
};

inline LoopbackPair MakeLoopbackPair()
{
   CSocket listener(Platform::CreateStreamSocket());
   listener.Bind(InternetAddress(LoopbackAddress(), 0));
   listener.Listen(1);
   LoopbackPair pair;
   pair.peer = std::make_unique<CSocket>(Platform::CreateStreamSocket());
   pair.peer->Connect(InternetAddress(LoopbackAddress(), BoundPort(listener.GetSocket())));
   pair.accepted = Platform::Accept(listener.GetSocket(), nullptr, nullptr);
   return pair;
}

// Reads `count` bytes from a blocking socket within `timeout` in all. When the
// peer ends the stream first, a read fails or the time is up, it fails the
// test saying which and how far it got, and returns the bytes it has (so a
// caller's comparison fails too, and a caller on another thread ends).
inline std::string ReadExactly(CSocket& socket, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
   using Clock = std::chrono::steady_clock;
   const auto deadline = Clock::now() + timeout;
   std::string data(count, '\0');
   std::size_t done = 0;
   const auto fail = [&](const std::string& why)
   { ADD_FAILURE() << "ReadExactly: " << why << " after " << done << " of " << count << " bytes"; };
   while (done < count)
   {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0))
      {
         fail("nothing more within " + std::to_string(timeout.count()) + " ms");
         break;
      }
      // Each receive waits no longer than what is left; that is at least
      // 1 ms here, as a time-out of 0 would wait for ever.
      if (const std::uint32_t error = Platform::SetReceiveTimeout(
              socket.GetSocket(), static_cast<std::uint32_t>(left.count()));
          error != 0)
      {
         fail("cannot set a receive time-out: " +
              Platform::NarrowToUtf8(Platform::ErrorText(error)));
         break;
      }
      const int got = Platform::Receive(socket.GetSocket(), data.data() + done,
                                        static_cast<std::uint32_t>(count - done));
      if (got > 0)
      {
         done += static_cast<std::size_t>(got);
         continue;
      }
      if (got == 0)
      {
         fail("the peer ended the stream");
         break;
      }
      const std::uint32_t error = Platform::GetLastError();
      if (error == Platform::kWSAEWOULDBLOCK)
      {
         // The receive time-out ran out; the loop tells whether the whole time is up.
         continue;
      }
      fail("a receive failed: " + Platform::NarrowToUtf8(Platform::ErrorText(error)));
      break;
   }
   data.resize(done);
   return data;
}

// What the peer sees next: "data", "eof" (graceful close) or "error N".
inline std::string PeerOutcome(CSocket& socket)
{
   socket.SetReadTimeout(5000);
   char byte = 0;
   const int result = Platform::Receive(socket.GetSocket(), &byte, 1);
   if (result > 0)
   {
      return "data";
   }
   if (result == 0)
   {
      return "eof";
   }
   return "error " + std::to_string(Platform::GetLastError());
}

inline void WriteAll(CSocket& socket, const std::string& data)
{
   std::size_t done = 0;
   while (done < data.size())
   {
      done += socket.Write(data.data() + done, static_cast<std::uint32_t>(data.size() - done));
   }
}

// A counter that tests wait on.
class Counter
{
public:
   void Add(int n = 1)
   {
      {
         std::lock_guard<std::mutex> lock(m_mutex);
         m_value += n;
      }
      m_changed.notify_all();
   }

   int Value() const
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_value;
   }

   // True once the value reaches `target`; false after `timeout`.
   bool WaitFor(int target, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
   {
      std::unique_lock<std::mutex> lock(m_mutex);
      return m_changed.wait_for(lock, timeout, [&] { return m_value >= target; });
   }

private:
   mutable std::mutex m_mutex;
   mutable std::condition_variable m_changed;
   int m_value = 0;
};

// A connection manager that records every notification, as text lines.
class RecordingManager : public CAsyncSocketConnectionManager
{
public:
   using CAsyncSocketConnectionManager::CAsyncSocketConnectionManager;

   std::vector<std::string> Events() const
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_events;
   }

   int Count(const std::string& event) const
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      int n = 0;
      for (const auto& e : m_events)
      {
         n += e == event ? 1 : 0;
      }
      return n;
   }

   std::vector<std::wstring> Errors() const
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_errors;
   }

   void Clear()
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.clear();
      m_errors.clear();
   }

   // What OnConnectionClosing answers.
   bool closingResult = false;

   Counter released;

   void OnError(CAsyncSocket*, const std::wstring& message) override
   {
      Record("OnError(socket)", message);
   }
   void OnError(const std::wstring& message) override { Record("OnError", message); }
   void OnConnectionClientClose(CAsyncSocket*) override { Record("OnConnectionClientClose"); }
   void OnConnectionReset(CAsyncSocket*, std::uint32_t error) override
   {
      Record("OnConnectionReset " + std::to_string(error));
   }
   bool OnConnectionClosing(CAsyncSocket* pSocket) override
   {
      Record("OnConnectionClosing");
      if (closingResult)
      {
         // Taking the close over means holding the socket until it is done.
         pSocket->AddRef();
      }
      return closingResult;
   }
   void OnConnectionClosed(CAsyncSocket*) override { Record("OnConnectionClosed"); }
   void OnSocketReleased(CAsyncSocket*) override
   {
      Record("OnSocketReleased");
      released.Add();
   }
   void OnConnectionError(ConnectionErrorSource kind, CAsyncSocket*, CBuffer*,
                          std::uint32_t error) override
   {
      Record("OnConnectionError " + std::to_string(kind) + " " + std::to_string(error));
   }
   bool AllowShutdown(CAsyncSocket*, ShutdownHow how) override
   {
      Record("AllowShutdown " + std::to_string(how));
      return true;
   }

protected:
   void Record(const std::string& event, const std::wstring& message = {})
   {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(event);
      if (!message.empty())
      {
         m_errors.push_back(message);
      }
   }

private:
   mutable std::mutex m_mutex;
   std::vector<std::string> m_events;
   std::vector<std::wstring> m_errors;
};

// The engine's shared pieces, as the server builds them.
struct EngineParts
{
   explicit EngineParts(std::uint32_t maxFreeSockets = 10, std::uint32_t bufferSize = 1024)
       : buffers(bufferSize, 10), sockets(lockPool, maxFreeSockets, 1, true)
   {
   }

   Win32::CSharedCriticalSection lockPool{47, 37};
   CBufferAllocator buffers;
   CAsyncSocketAllocator sockets;
};

} // namespace Velmora::Socket::Fixture
