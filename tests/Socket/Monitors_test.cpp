#include <Socket/Monitors.h>

#include <Platform/Sync/NativeThread.h>
#include <Platform/System/DebuggerChannel.h>
#include <Win32/Exception.h>
#include <Win32/SharedCriticalSection.h>
#include <tests/Socket/support/SocketTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Velmora::Socket::CAsyncSocket;
using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
using Velmora::Socket::CDebugAsyncSocketAllocator;
using Velmora::Socket::CDebugBufferAllocator;
using Velmora::Socket::CDebugIOPool;
using Velmora::Socket::IIOCompletionHandler;

struct TraceLine
{
   std::uint32_t thread;
   std::string text;
};

// Captures the trace lines written while it lives, split into thread id and
// text; the log file goes to a temporary file, not the root directory.
class TraceCapture
{
public:
   TraceCapture()
   {
      // The thread id keeps runs in parallel processes apart. Captures alive together on one
      // thread share the same file name.
      m_log = std::filesystem::temp_directory_path() /
              ("velmora-monitors-" + std::to_string(Velmora::Platform::CurrentThreadId()) + ".log");
      Velmora::Win32::SetLogFileName(m_log.string());
      // The capture sits in an optional so that it can start only after the log file name is set.
      m_capture.emplace();
   }
   ~TraceCapture()
   {
      // Ends the capture before its log file is removed. Removing a file that is already gone is
      // not an error, which matters when several captures share one name.
      m_capture.reset();
      std::filesystem::remove(m_log);
   }

   // Every line must start with a decimal thread id and ": ". So "12: OnBufferCreated" becomes
   // thread 12 with the text "OnBufferCreated".
   std::vector<TraceLine> Lines() const
   {
      std::vector<TraceLine> lines;
      const std::string text = m_capture->Text();
      std::size_t start = 0;
      while (start < text.size())
      {
         const std::size_t end = text.find('\n', start);
         // Without a final newline, end is npos and the length becomes huge. The substr call cuts
         // it to what is left, and the last line is still taken.
         const std::string line = text.substr(start, end - start);
         // Only the first ": " splits the line, so a later one, as in "Exception: Where", stays in
         // the text.
         const std::size_t colon = line.find(": ");
         lines.push_back({static_cast<std::uint32_t>(std::stoul(line.substr(0, colon))),
                          line.substr(colon + 2)});
         start = end == std::string::npos ? text.size() : end + 1;
      }
      return lines;
   }

   std::vector<std::string> Texts() const
   {
      std::vector<std::string> texts;
      for (const TraceLine& line : Lines())
      {
         texts.push_back(line.text);
      }
      return texts;
   }

private:
   std::filesystem::path m_log;
   std::optional<Velmora::Platform::DebuggerCapture> m_capture;
};

// Follows buffers through a pool that keeps one: made, reused, one too many, and shut down. Each
// stage has a capture of its own, so its expected list starts afresh.
TEST(DebugBufferAllocator, TracesEveryEventInOrder)
{
   TraceCapture trace;
   CDebugBufferAllocator allocator(1024, 1, true);

   CBuffer* buffer = allocator.Allocate();
   buffer->Release();
   EXPECT_THAT(trace.Texts(),
               ElementsAre("OnBufferCreated", "OnBufferAllocated", "OnBufferReleased"));

   TraceCapture reuse;
   // This buffer comes from the pool, so it is traced as allocated but not as created. The second
   // finds the pool empty and is both.
   buffer = allocator.Allocate();
   CBuffer* second = allocator.Allocate();
   buffer->Release();
   // The pool holds one buffer: the second one is destroyed.
   second->Release();
   EXPECT_THAT(reuse.Texts(),
               ElementsAre("OnBufferAllocated", "OnBufferCreated", "OnBufferAllocated",
                           "OnBufferReleased", "OnBufferReleased", "OnBufferDestroyed"));

   TraceCapture shutdown;
   // Left in use on purpose: ReleaseBuffers must first take it back, which traces a release, and
   // then destroy it.
   allocator.Allocate();
   allocator.ReleaseBuffers();
   EXPECT_THAT(shutdown.Texts(),
               ElementsAre("OnBufferAllocated", "OnBufferReleased", "OnBufferDestroyed"));
}

// Goes through the same stages as the test above: reuse aside, it covers creation, overflow of the
// pool and shutdown with a buffer in use. The inner block ends before the check, so lines from the
// allocator's destructor would be caught too.
TEST(DebugBufferAllocator, SilentWithoutTraceEvents)
{
   TraceCapture trace;
   {
      CDebugBufferAllocator allocator(64, 1, false);
      CBuffer* first = allocator.Allocate();
      CBuffer* second = allocator.Allocate();
      first->Release();
      second->Release();
      allocator.Allocate();
      allocator.ReleaseBuffers();
   }
   EXPECT_THAT(trace.Texts(), IsEmpty());
}

// Two sockets made, both given back to a pool of one: one is destroyed
// then, the other at shutdown.
std::vector<std::string> SocketAllocatorTrace(bool traceEvents)
{
   using namespace Velmora::Socket::Fixture;
   Velmora::Win32::CSharedCriticalSection lockPool(47, 37);
   CBufferAllocator buffers(1024, 10);
   CDebugAsyncSocketAllocator sockets(lockPool, 1, 1, true, traceEvents);
   ManualIOPool pool;
   RecordingManager manager(pool, sockets, buffers, false);
   LoopbackPair first = MakeLoopbackPair();
   LoopbackPair second = MakeLoopbackPair();

   // Starts only after the setup, so output from making the manager and the connections cannot mix
   // with the allocator's events.
   TraceCapture trace;
   CAsyncSocket* a = manager.AllocateSocket(first.accepted);
   CAsyncSocket* b = manager.AllocateSocket(second.accepted);
   a->Release();
   b->Release();
   sockets.ReleaseSockets();
   return trace.Texts();
}

// Both sockets are in use at the same time, so the second cannot be a reused first one, and two
// creations are expected.
TEST(DebugAsyncSocketAllocator, TracesSocketsMadeAndDestroyed)
{
   EXPECT_THAT(SocketAllocatorTrace(true), ElementsAre("OnSocketCreated", "OnSocketCreated",
                                                       "OnSocketDestroyed", "OnSocketDestroyed"));
}

TEST(DebugAsyncSocketAllocator, SilentWithoutTraceEvents)
{
   EXPECT_THAT(SocketAllocatorTrace(false), IsEmpty());
}

// Writes one line per packet from the worker that handles it, which marks the place between the
// pool's begin and end events.
class TracingHandler : public IIOCompletionHandler
{
public:
   void HandleError(std::uint32_t) override {}
   void HandleOperation(void*, std::uint32_t, std::uint32_t) override
   {
      Velmora::Win32::Output(L"Handled");
   }
};

// Throws out of every operation, to drive a worker into its error report.
class ThrowingHandler : public IIOCompletionHandler
{
public:
   void HandleError(std::uint32_t) override {}
   void HandleOperation(void*, std::uint32_t, std::uint32_t) override
   {
      throw Velmora::Win32::CException(L"Where", L"What");
   }
};

// Three workers share 50 packets. Creation and destruction of threads must be traced on the
// calling thread, and each packet must give begin, handled and end on one worker.
TEST(DebugIOPool, FramesEveryPacketOnTheThreadThatHandlesIt)
{
   constexpr int kPackets = 50;
   const std::uint32_t self = Velmora::Platform::CurrentThreadId();
   TraceCapture trace;
   {
      CDebugIOPool pool(3, true);
      pool.Start();
      TracingHandler handler;
      for (int i = 0; i < kPackets; ++i)
      {
         // The handler's address travels as the completion key, and the worker gets the handler
         // back from it. The null pointer and the zero size are fine because this handler ignores
         // its arguments.
         pool.Dispatch(IIOCompletionHandler::ToKey(&handler), nullptr, 0);
      }
      // Stop is called by hand because the handler, declared after the pool, is destroyed before
      // it. No worker may still be using the handler then.
      pool.Stop();
   }

   // Lines of different workers may interleave freely, but those of one worker keep their order,
   // so the framing can be checked only per thread. A worker that got no packet has no entry.
   std::map<std::uint32_t, std::vector<std::string>> byThread;
   int created = 0, destroyed = 0;
   for (const TraceLine& line : trace.Lines())
   {
      if (line.text == "OnThreadCreated" || line.text == "OnThreadDestroyed")
      {
         EXPECT_EQ(line.thread, self) << line.text;
         (line.text == "OnThreadCreated" ? created : destroyed)++;
      }
      else
      {
         EXPECT_NE(line.thread, self) << line.text;
         byThread[line.thread].push_back(line.text);
      }
   }
   EXPECT_EQ(created, 3);
   EXPECT_EQ(destroyed, 3);

   int handled = 0;
   for (const auto& [thread, texts] : byThread)
   {
      // Three lines belong to each packet. This check also keeps the i + 1 and i + 2 below within
      // the vector.
      ASSERT_EQ(texts.size() % 3, 0u);
      for (std::size_t i = 0; i < texts.size(); i += 3)
      {
         EXPECT_EQ(texts[i], "OnThreadBeginProcessing");
         EXPECT_EQ(texts[i + 1], "Handled");
         EXPECT_EQ(texts[i + 2], "OnThreadEndProcessing");
         ++handled;
      }
   }
   EXPECT_EQ(handled, kPackets);
}

// With a single worker the packets are handled in the order sent. The throwing one must come last,
// since the worker ends after reporting it.
TEST(DebugIOPool, ReportsErrorsEvenWithoutTraceEvents)
{
   TraceCapture trace;
   {
      CDebugIOPool pool(1, false);
      pool.Start();
      TracingHandler quiet;
      ThrowingHandler thrower;
      pool.Dispatch(IIOCompletionHandler::ToKey(&quiet), nullptr, 0);
      pool.Dispatch(IIOCompletionHandler::ToKey(&thrower), nullptr, 0);
      // The worker reports, ends, and Stop finds it ended.
      pool.Stop();
   }
   EXPECT_THAT(
       trace.Texts(),
       ElementsAre("Handled", "OnError - CIOPool::WorkerThread::Run() - Exception: Where - What"));
}

} // namespace
