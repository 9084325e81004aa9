/*
 * Runs a CIOPool with real worker threads and checks what its hooks and completion handlers see.
 * RecordingPool counts hook calls and keeps error texts, while RecordingHandler logs the calls
 * made for its key and can run a test's own action on the worker. A typical test starts a pool,
 * dispatches packets whose key is a handler, waits on a Counter, and then compares the records.
 * Waiting comes first because handlers run on other threads, and a handler has to outlive the
 * handling of its packets. Later tests cover failed receives, stopping, throwing handlers, load
 * from several threads and the single-worker mode.
 */
#include <Socket/IOPool.h>

#include <Platform/IO/BlockingSocket.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Platform/Sync/NativeThread.h>
#include <Platform/System/DebuggerChannel.h>
#include <Platform/System/Error.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmora::Socket::CIOPool;
using Velmora::Win32::CException;

// Only a failing wait takes this long; a wait that succeeds returns as soon as its count is
// reached.
inline constexpr auto kWaitLimit = std::chrono::seconds(20);

// A count that threads raise and tests wait on.
class Counter
{
public:
   // Notifying under the lock means notify_all has finished before a waiter can see the new count,
   // return and perhaps destroy the Counter.
   void Add()
   {
      std::lock_guard lock(m_mutex);
      ++m_value;
      m_changed.notify_all();
   }
   int Value()
   {
      std::lock_guard lock(m_mutex);
      return m_value;
   }
   // True once the count reaches `value`; false after kWaitLimit.
   bool WaitFor(int value)
   {
      std::unique_lock lock(m_mutex);
      // The predicate is tested before sleeping, so a count reached earlier returns at once. With
      // >=, a count that has already gone past the value also passes, so tests that need an exact
      // number check Value() as well.
      return m_changed.wait_for(lock, kWaitLimit, [&] { return m_value >= value; });
   }

private:
   std::mutex m_mutex;
   std::condition_variable m_changed;
   int m_value = 0;
};

class RecordingPool : public Velmora::Socket::CIOPool
{
public:
   using CIOPool::CIOPool;

   // Stop here, while this part is whole, as the server does.
   ~RecordingPool() override { Stop(); }

   // The counters lock themselves, but the two id vectors have no lock. That relies on the create
   // and destroy hooks running on the thread that calls Start or Stop, which the tests below
   // check.
   Counter created, begun, ended, destroyed, errors;
   std::vector<std::uint32_t> createdOn, destroyedOn;

   std::vector<std::wstring> Errors()
   {
      std::lock_guard lock(m_mutex);
      return m_errors;
   }

private:
   void OnError(const std::wstring& message) override
   {
      {
         // The message is stored before errors is raised, so a test that has waited on errors
         // finds the text in Errors().
         std::lock_guard lock(m_mutex);
         m_errors.push_back(message);
      }
      errors.Add();
   }
   void OnThreadCreated() override
   {
      createdOn.push_back(Velmora::Platform::CurrentThreadId());
      created.Add();
   }
   void OnThreadBeginProcessing() override { begun.Add(); }
   void OnThreadEndProcessing() override { ended.Add(); }
   void OnThreadDestroyed() override
   {
      destroyedOn.push_back(Velmora::Platform::CurrentThreadId());
      destroyed.Add();
   }

   std::mutex m_mutex;
   std::vector<std::wstring> m_errors;
};

// One call as a handler received it. HandleError is given only an error code, so its records hold
// a null overlapped and 0 bytes as fillers.
struct Call
{
   enum Kind
   {
      Error,
      Operation
   } kind;
   void* overlapped;
   std::uint32_t bytes;
   std::uint32_t error;
   std::uint32_t thread;
};

class RecordingHandler : public Velmora::Socket::IIOCompletionHandler
{
public:
   // Runs inside HandleOperation after the call is recorded; may throw.
   std::function<void(void* overlapped)> action;

   Counter operations;

   std::uintptr_t Key() { return ToKey(this); }

   std::vector<Call> Calls()
   {
      std::lock_guard lock(m_mutex);
      return m_calls;
   }

   // Not counted in operations. A failed completion gives an error call and then an operation
   // call, so waiting for the operation covers both.
   void HandleError(std::uint32_t error) override
   {
      Record({Call::Error, nullptr, 0, error, Velmora::Platform::CurrentThreadId()});
   }

   void HandleOperation(void* overlapped, std::uint32_t bytes, std::uint32_t error) override
   {
      Record({Call::Operation, overlapped, bytes, error, Velmora::Platform::CurrentThreadId()});
      // Raised after the record but before the action. Waiting on operations therefore guarantees
      // the entry in Calls(), not that the action has finished; wait on the pool's ended counter
      // for that.
      operations.Add();
      // The action is read on the worker without a lock, so a test has to set it before
      // dispatching the first packet to this handler.
      if (action)
      {
         action(overlapped);
      }
   }

private:
   void Record(const Call& call)
   {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(call);
   }

   std::mutex m_mutex;
   std::vector<Call> m_calls;
};

// Keeps the trace of these tests out of the root directory's log.
class TraceToTemporaryLog : public ::testing::Environment
{
public:
   void SetUp() override
   {
      // The thread id in the name keeps test processes that run side by side from sharing one log.
      m_log = std::filesystem::temp_directory_path() /
              ("velmora-iopool-" + std::to_string(Velmora::Platform::CurrentThreadId()) + ".log");
      Velmora::Win32::SetLogFileName(m_log.string());
   }
   void TearDown() override { std::filesystem::remove(m_log); }

private:
   std::filesystem::path m_log;
};
// Initialising this global registers the environment before main runs, as it must be registered
// before RUN_ALL_TESTS. GoogleTest takes ownership and deletes the object.
const auto* const kTraceEnvironment = ::testing::AddGlobalTestEnvironment(new TraceToTemporaryLog);

TEST(IOPool, ZeroThreadsMeansTwoPerProcessor)
{
   RecordingPool pool(0);
   pool.Start();
   EXPECT_EQ(pool.created.Value(), static_cast<int>(2 * Velmora::Win32::GetNumberOfProcessors()));
}

TEST(IOPool, StartCreatesTheRequestedWorkersOnTheCallingThread)
{
   RecordingPool pool(3);
   EXPECT_EQ(pool.created.Value(), 0);
   pool.Start();
   EXPECT_EQ(pool.created.Value(), 3);
   // Three entries, all with the caller's id: the hook runs on the thread inside Start, not on the
   // new worker.
   EXPECT_EQ(pool.createdOn, std::vector<std::uint32_t>(3, Velmora::Platform::CurrentThreadId()));
}

TEST(IOPool, SecondStartThrowsAndLeavesTheWorkersRunning)
{
   RecordingPool pool(2);
   pool.Start();
   try
   {
      pool.Start();
      ADD_FAILURE() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), L"");
      EXPECT_EQ(e.Message(), L"Already started");
   }
   EXPECT_EQ(pool.created.Value(), 2);

   RecordingHandler handler;
   pool.Dispatch(handler.Key(), nullptr, 1);
   EXPECT_TRUE(handler.operations.WaitFor(1));
}

TEST(IOPool, DispatchedPacketReachesItsKeyUnchanged)
{
   RecordingPool pool(2);
   pool.Start();
   RecordingHandler handler;
   int marker = 0;

   pool.Dispatch(handler.Key(), &marker, 1234);
   ASSERT_TRUE(handler.operations.WaitFor(1));
   // The end hook runs after the handler has returned, so from here on the packet is completely
   // dealt with.
   ASSERT_TRUE(pool.ended.WaitFor(1));

   const auto calls = handler.Calls();
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_EQ(calls[0].kind, Call::Operation);
   EXPECT_EQ(calls[0].overlapped, &marker);
   EXPECT_EQ(calls[0].bytes, 1234u);
   EXPECT_EQ(calls[0].error, 0u);
   EXPECT_EQ(pool.begun.Value(), 1);
}

// A loopback connection whose server end is tied to the pool.
class LoopbackConnection
{
public:
   // Connects and accepts on one thread: the listen backlog lets Connect finish before Accept is
   // called. No port is chosen here; GetSockName writes the listener's actual address back into
   // the variable that Connect then uses.
   LoopbackConnection()
   {
      using namespace Velmora::Platform;
      m_listener = CreateStreamSocket();
      SocketAddressIPv4 address;
      address.address = ParseDottedAddress("127.0.0.1");
      EXPECT_EQ(Bind(m_listener, &address, sizeof address), 0u);
      EXPECT_EQ(Listen(m_listener, 1), 0u);
      std::uint32_t length = sizeof address;
      EXPECT_EQ(GetSockName(m_listener, &address, &length), 0u);

      client = CreateStreamSocket();
      EXPECT_EQ(Connect(client, &address, sizeof address), 0u);
      server = Accept(m_listener, nullptr, nullptr);
      EXPECT_NE(server, kInvalidSocket);
   }
   // Skips invalid handles, so a test that closes an end itself has to set it to kInvalidSocket,
   // or the handle would be closed twice.
   ~LoopbackConnection()
   {
      using namespace Velmora::Platform;
      for (SocketHandle handle : {client, server, m_listener})
      {
         if (handle != kInvalidSocket)
         {
            CloseSocket(handle);
         }
      }
   }

   Velmora::Platform::SocketHandle client = Velmora::Platform::kInvalidSocket;
   Velmora::Platform::SocketHandle server = Velmora::Platform::kInvalidSocket;

private:
   Velmora::Platform::SocketHandle m_listener = Velmora::Platform::kInvalidSocket;
};

TEST(IOPool, FailedReceiveReachesItsKeyAsErrorThenOperation)
{
   using namespace Velmora::Platform;
   RecordingPool pool(2);
   pool.Start();
   RecordingHandler handler;
   LoopbackConnection connection;
   // The socket is tied to the pool before the receive is issued, so that the completion is queued
   // to the pool's port under this handler's key.
   pool.AssociateDevice(connection.server, handler.Key());

   char data[64];
   WsaBuf window{sizeof data, data};
   Overlapped overlapped{};
   // The result must be pending: the receive is still open when the connection is reset, so the
   // failure arrives through the port and not as a return value.
   ASSERT_EQ(ReceiveAsync(connection.server, window, overlapped), kWSA_IO_PENDING);

   // The peer resets the connection.
   ASSERT_EQ(SetAbortiveLinger(connection.client), 0u);
   ASSERT_EQ(CloseSocket(connection.client), 0u);
   connection.client = kInvalidSocket;

   ASSERT_TRUE(handler.operations.WaitFor(1));
   const auto calls = handler.Calls();
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[0].kind, Call::Error);
   EXPECT_EQ(calls[0].error, kWSAECONNRESET);
   EXPECT_EQ(calls[1].kind, Call::Operation);
   EXPECT_EQ(calls[1].overlapped, &overlapped);
   EXPECT_EQ(calls[1].bytes, 0u);
   EXPECT_EQ(calls[1].error, kWSAECONNRESET);
   // Both calls come from one completion, so one worker makes them.
   EXPECT_EQ(calls[0].thread, calls[1].thread);
}

TEST(IOPool, StopPacketEndsAWorker)
{
   RecordingPool pool(1);
   pool.Start();
   RecordingHandler handler;

   // The only worker takes the stop packet first and ends, so the packet
   // queued after it is never handled.
   pool.Dispatch(0, nullptr, 0);
   pool.Dispatch(handler.Key(), nullptr, 0);
   pool.Stop();

   EXPECT_EQ(handler.operations.Value(), 0);
   // The destroy hook still runs once for a worker that had a stop packet before Stop was called.
   EXPECT_EQ(pool.destroyed.Value(), 1);
   EXPECT_TRUE(pool.Errors().empty());
}

TEST(IOPool, StopEndsEveryWorkerAndCanBeRepeated)
{
   RecordingPool pool(4);
   pool.Start();
   RecordingHandler handler;
   for (int i = 0; i < 100; ++i)
   {
      pool.Dispatch(handler.Key(), nullptr, i);
   }
   pool.Stop();
   // Stop returned after the workers ended; the packets queued before the
   // stop packets were all handled.
   EXPECT_EQ(handler.operations.Value(), 100);
   EXPECT_EQ(pool.ended.Value(), 100);
   EXPECT_EQ(pool.destroyed.Value(), 4);
   EXPECT_EQ(pool.destroyedOn, std::vector<std::uint32_t>(4, Velmora::Platform::CurrentThreadId()));

   // Repeating has to be harmless because ~RecordingPool calls Stop again after a test has done
   // so.
   pool.Stop();
   EXPECT_EQ(pool.destroyed.Value(), 4);
}

TEST(IOPool, PoolThatNeverStartedRaisesNothing)
{
   auto pool = std::make_unique<RecordingPool>(3);
   auto* raw = pool.get();
   RecordingHandler handler;
   raw->Dispatch(handler.Key(), nullptr, 0);
   EXPECT_EQ(raw->created.Value(), 0);
   // Destroying the pool here, while the handler still exists, shows that a packet queued on a
   // pool without workers is dropped, not handled during destruction.
   pool.reset();
   EXPECT_EQ(handler.operations.Value(), 0);
}

struct ThrowCase
{
   const char* name;
   std::function<void()> raise;
   std::wstring expected;
};

class ThrowingHandlerTest : public ::testing::TestWithParam<ThrowCase>
{
};

TEST_P(ThrowingHandlerTest, EndsOnlyItsWorkerAfterOneReport)
{
   RecordingPool pool(2);
   pool.Start();

   RecordingHandler thrower;
   thrower.action = [&](void*) { GetParam().raise(); };
   pool.Dispatch(thrower.Key(), nullptr, 0);
   ASSERT_TRUE(pool.errors.WaitFor(1));

   // The other worker goes on serving the port.
   RecordingHandler handler;
   for (int i = 0; i < 20; ++i)
   {
      pool.Dispatch(handler.Key(), nullptr, i);
   }
   ASSERT_TRUE(handler.operations.WaitFor(20));
   pool.Stop();

   EXPECT_EQ(pool.Errors(), std::vector<std::wstring>{GetParam().expected});
   // No end hook for the packet whose handling threw.
   EXPECT_EQ(pool.begun.Value(), 21);
   // Of 21 packets begun, the one that threw never reaches its end hook, which leaves 20. Both
   // workers are still destroyed, including the one that ended early.
   EXPECT_EQ(pool.ended.Value(), 20);
   EXPECT_EQ(pool.destroyed.Value(), 2);
}

// Each expected text is the whole report. For CSEHException the code becomes a name and the
// address is padded to eight digits, so 0x1234 reads 0x00001234. Types outside the engine's own
// exceptions lose their text: the "x" of the runtime_error does not appear.
INSTANTIATE_TEST_SUITE_P(
    IOPool, ThrowingHandlerTest,
    ::testing::Values(
        ThrowCase{"CException", [] { throw CException(L"Handler::Handle()", L"broken"); },
                  L"CIOPool::WorkerThread::Run() - Exception: Handler::Handle() - broken"},
        ThrowCase{
            "CWin32Exception",
            [] { throw Velmora::Win32::CWin32Exception(L"Handler::Handle() - call", L"failed"); },
            L"CIOPool::WorkerThread::Run() - Exception: Handler::Handle() - call - failed"},
        ThrowCase{"CSEHException", [] { throw Velmora::Win32::CSEHException(0xC0000094, 0x1234); },
                  L"CIOPool::WorkerThread::Run() - SEH Exception: 0x00001234 - INT_DIVIDE_BY_ZERO"},
        ThrowCase{"other", [] { throw std::runtime_error("x"); },
                  L"CIOPool::WorkerThread::Run() - Unexpected exception"},
        // The plain-text throw of the engine's "cannot happen" checks.
        ThrowCase{"text", [] { throw "TODO"; },
                  L"CIOPool::WorkerThread::Run() - Unexpected exception"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(IOPool, DefaultErrorReportGoesToTheTrace)
{
   Velmora::Platform::DebuggerCapture capture;
   {
      // A plain CIOPool, because RecordingPool overrides OnError and would hide the default
      // report.
      CIOPool pool(1);
      pool.Start();
      RecordingHandler thrower;
      thrower.action = [](void*) { throw CException(L"W", L"M"); };
      pool.Dispatch(thrower.Key(), nullptr, 0);
      // Stop returns once the worker has ended, which it does only after
      // its report.
      pool.Stop();
   }
   EXPECT_THAT(capture.Text(),
               ::testing::EndsWith(": CIOPool::WorkerThread::Run() - Exception: W - M\n"));
}

// `producers` threads dispatch `perProducer` packets each, ids 1 and up in the overlapped, to
// the three handlers in turn; returns once all are dispatched.
void DispatchFromProducers(CIOPool& pool, RecordingHandler (&handlers)[3], int producers,
                           int perProducer)
{
   std::vector<std::thread> threads;
   for (int p = 0; p < producers; ++p)
   {
      threads.emplace_back(
          [&, p]
          {
             for (int i = 0; i < perProducer; ++i)
             {
                // Gives each producer its own block of ids: with 5000 per producer, producer 1
                // starts at 1 * 5000 + 0 + 1 = 5001, right after producer 0's last id, 5000.
                // Starting at 1 keeps the overlapped non-null and lets id - 1 index a table.
                const std::uintptr_t id = p * perProducer + i + 1;
                pool.Dispatch(handlers[id % 3].Key(), reinterpret_cast<void*>(id), 0);
             }
          });
   }
   for (auto& thread : threads)
   {
      thread.join();
   }
}

// Many threads dispatch to a few keys while all workers drain the port.
TEST(IOPoolConcurrency, EveryPacketIsHandledExactlyOnce)
{
   constexpr int kProducers = 4;
   constexpr int kPerProducer = 5000;
   RecordingPool pool(4);
   pool.Start();

   RecordingHandler handlers[3];
   std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
   for (auto& handler : handlers)
   {
      handler.action = [&](void* overlapped)
      { ++seen[reinterpret_cast<std::uintptr_t>(overlapped) - 1]; };
   }

   DispatchFromProducers(pool, handlers, kProducers, kPerProducer);
   // Waits on ended, not operations, because operations is raised before the action marks the
   // packet as seen. Stop then drains the port, so a packet delivered twice would show in the
   // counts below.
   ASSERT_TRUE(pool.ended.WaitFor(kProducers * kPerProducer));
   pool.Stop();

   for (std::size_t i = 0; i < seen.size(); ++i)
   {
      ASSERT_EQ(seen[i].load(), 1) << "packet " << i + 1;
   }
   EXPECT_EQ(pool.begun.Value(), kProducers * kPerProducer);
   EXPECT_TRUE(pool.Errors().empty());
}

// The mode is accepted only for a pool of one worker that has not started, and a refused call
// leaves it off.
TEST(IOPoolSingleWorker, IsRefusedOnAPoolOfSeveralWorkersAndOnceStarted)
{
   CIOPool several(2);
   EXPECT_THROW(several.SetSingleWorker(), CException);
   EXPECT_FALSE(several.IsSingleWorker());

   RecordingPool one(1);
   EXPECT_FALSE(one.IsSingleWorker());
   one.Start();
   EXPECT_THROW(one.SetSingleWorker(), CException);
   EXPECT_FALSE(one.IsSingleWorker());

   RecordingPool set(1);
   set.SetSingleWorker();
   EXPECT_TRUE(set.IsSingleWorker());
}

// The worker's handler of packet 1 dispatches packets 2 to 30 to the pool: each runs once, on
// the worker, after the handler that dispatched it has returned, and in the order dispatched
// (more than the worker keeps for itself go through the port, behind them).
TEST(IOPoolSingleWorker, WhatTheWorkerDispatchesRunsOnItAfterTheHandlerInOrder)
{
   constexpr std::uintptr_t kPackets = 30;
   RecordingPool pool(1);
   pool.SetSingleWorker();
   pool.Start();
   RecordingHandler handler;
   std::atomic<bool> firstReturned{false};
   std::atomic<bool> ranInside{false};
   handler.action = [&](void* overlapped)
   {
      if (overlapped == reinterpret_cast<void*>(1))
      {
         for (std::uintptr_t id = 2; id <= kPackets; ++id)
         {
            pool.Dispatch(handler.Key(), reinterpret_cast<void*>(id), 0);
         }
         // Set as the handler's last step. If Dispatch ran a packet by calling its handler
         // directly, that nested call would still find this false and set ranInside.
         firstReturned = true;
      }
      else if (!firstReturned)
      {
         ranInside = true;
      }
   };
   pool.Dispatch(handler.Key(), reinterpret_cast<void*>(1), 0);
   ASSERT_TRUE(handler.operations.WaitFor(static_cast<int>(kPackets)));
   ASSERT_TRUE(pool.ended.WaitFor(static_cast<int>(kPackets)));
   pool.Stop();
   EXPECT_FALSE(ranInside.load());
   const std::vector<Call> calls = handler.Calls();
   ASSERT_EQ(calls.size(), kPackets);
   for (std::uintptr_t i = 0; i < kPackets; ++i)
   {
      EXPECT_EQ(calls[i].overlapped, reinterpret_cast<void*>(i + 1)) << "call " << i;
      EXPECT_EQ(calls[i].thread, calls[0].thread) << "call " << i;
   }
   EXPECT_EQ(pool.begun.Value(), static_cast<int>(kPackets));
   EXPECT_TRUE(pool.Errors().empty());
}

// Other threads dispatch through the port while the worker's handlers dispatch packets of
// their own: every packet, of either kind, is handled exactly once, all on the one worker.
TEST(IOPoolSingleWorker, OwnPacketsAndOtherThreadsPacketsAreEachHandledOnceOnTheWorker)
{
   constexpr int kProducers = 4;
   constexpr int kPerProducer = 3000;
   constexpr int kFromOutside = kProducers * kPerProducer;
   RecordingPool pool(1);
   pool.SetSingleWorker();
   pool.Start();
   RecordingHandler handlers[3];
   // Ids 1 to kFromOutside come from the producers; each of them makes the worker dispatch
   // id + kFromOutside to the next key.
   std::vector<std::atomic<int>> seen(2 * kFromOutside);
   std::atomic<std::uint32_t> worker{0};
   std::atomic<int> elsewhere{0};
   for (int h = 0; h < 3; ++h)
   {
      handlers[h].action = [&, h](void* overlapped)
      {
         const std::uint32_t self = Velmora::Platform::CurrentThreadId();
         std::uint32_t expected = 0;
         // The first call swaps 0 for its own thread id. Later swaps fail and load the stored id
         // into expected, so a call is counted as elsewhere only when that id differs from its
         // own.
         if (!worker.compare_exchange_strong(expected, self) && expected != self)
         {
            ++elsewhere;
         }
         const auto id = reinterpret_cast<std::uintptr_t>(overlapped);
         ++seen[id - 1];
         // Only producers' packets cause another, so the chain ends after one step: id 7 goes to
         // handler 7 % 3 = 1 and dispatches 12007 to handler 2, which dispatches nothing.
         if (id <= kFromOutside)
         {
            pool.Dispatch(handlers[(h + 1) % 3].Key(), reinterpret_cast<void*>(id + kFromOutside),
                          0);
         }
      };
   }
   DispatchFromProducers(pool, handlers, kProducers, kPerProducer);
   // This wait has to come before Stop: handlers are still dispatching packets of their own, and
   // these could otherwise end up behind the stop packet.
   ASSERT_TRUE(pool.ended.WaitFor(2 * kFromOutside));
   pool.Stop();
   for (std::size_t i = 0; i < seen.size(); ++i)
   {
      ASSERT_EQ(seen[i].load(), 1) << "packet " << i + 1;
   }
   EXPECT_EQ(elsewhere.load(), 0);
   EXPECT_EQ(pool.begun.Value(), 2 * kFromOutside);
   EXPECT_TRUE(pool.Errors().empty());
}

} // namespace
