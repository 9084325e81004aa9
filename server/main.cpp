// kelvane: the TLS echo server. main builds every long-lived object in a
// fixed order, starts the two echo servers, runs the control loop until it
// is told to shut down, shuts down in order, reports the buffers and sockets
// never given back and destroys everything in reverse order. It exits with 0
// after an orderly shutdown; a failure is traced, told in one line on
// standard error and ends it with a non-zero code (StartFailure.h).

#include <OpenSSL/SSLContextSource.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/Signals/TerminationSignals.h>
#include <Platform/Sync/AdaptiveSpin.h>
#include <Platform/Sync/NamedEvent.h>
#include <Platform/System/Error.h>
#include <Socket/ConnectionTimer.h>
#include <Socket/Monitors.h>
#include <Socket/Socket.h>
#include <Win32/Event.h>
#include <Win32/Exception.h>
#include <Win32/NamedIndex.h>
#include <Win32/ScopeGuard.h>
#include <Win32/SharedCriticalSection.h>
#include <Win32/TraceLimit.h>
#include <Win32/Utils.h>
#include <server/ControlEvents.h>
#include <server/ControlLoop.h>
#include <server/EchoServer.h>
#include <server/Options.h>
#include <server/OutermostHandler.h>
#include <server/PassPhrase.h>
#include <server/QuietTrace.h>
#include <server/ServerContext.h>
#include <server/ServerStatistics.h>
#include <server/ServiceControl.h>
#include <server/Sizing.h>
#include <server/StageTimes.h>
#include <server/StartFailure.h>
#include <server/ThreadPool.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

using namespace Velmora;
namespace Sizing = Velmora::Kelvane::Sizing;

namespace
{

template <typename F> void IgnoringFailures(F step) noexcept
{
   try
   {
      step();
   }
   catch (...)
   {
   }
}

// After the connections have been reset: gives the I/O threads and the
// echo workers time (at most `limitMs`) to finish what the resets set off,
// so that every socket has come back before the pools stop. A socket still
// out after that is listed by the statistics.
void WaitForSocketsToComeBack(const Socket::CAsyncSocketAllocator& sockets, int limitMs)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
   while (!sockets.DebugString().empty() && std::chrono::steady_clock::now() < deadline)
   {
      std::this_thread::sleep_for(std::chrono::milliseconds(Sizing::kSocketsComeBackPollMs));
   }
}

// How far the start got, for the account on standard error.
struct CStartState
{
   // The control loop has begun: a failure from now on is no failed start.
   bool started = false;
   // What failed, in words for a person; empty when nothing more specific
   // than the traced text is known.
   std::string failure;
};

// Starts a listener; a failure is described (with its port) and goes on.
void StartAccepting(Kelvane::CSocketServer& server, std::uint16_t port, CStartState& state)
{
   try
   {
      server.StartAcceptingConnections();
   }
   catch (const Win32::CException& e)
   {
      const auto* win32 = dynamic_cast<const Win32::CWin32Exception*>(&e);
      if (win32 != nullptr && win32->GetError() == Platform::kWSAEADDRNOTAVAIL)
      {
         state.failure = "cannot listen on " + server.GetListeningAddress().ToText(false) + " (" +
                         Win32::ToNarrowString(e.Message()) +
                         ") - give an address of this machine with --bind";
      }
      else
      {
         state.failure = Kelvane::DescribeListenFailure(port, e);
      }
      throw;
   }
}

// "Accepting connections on ports A and B", and " at ADDRESS" when --bind
// named the address.
std::wstring AcceptingLine(const Kelvane::CServerOptions& options,
                           const Kelvane::CSocketServer& server1,
                           const Kelvane::CSocketServer& server2)
{
   std::wstring line = L"Accepting connections on ports " +
                       std::to_wstring(server1.GetListeningPort()) + L" and " +
                       std::to_wstring(server2.GetListeningPort());
   if (!options.bind.empty())
   {
      line += L" at " + Win32::ToWideString(server1.GetListeningAddress().ToText(false));
   }
   return line;
}

// The threads that the shutdown stops, in the order it stops them.
struct CServerThreads
{
   Kelvane::CSocketServer& server1;
   Kelvane::CSocketServer& server2;
   Socket::CConnectionTimer& connectionTimer;
   const Socket::CAsyncSocketAllocator& sockets;
   Kelvane::CThreadPool& threadPool;
   Socket::CDebugIOPool& ioPool;
};

// Stops every thread in an order in which nothing is used after it has
// stopped: the listeners (the first one's shutdown already resets the
// connections of both, as they share the socket allocator), the connection
// timer, then, once the sockets have come back, the echo workers and the I/O
// threads. The orderly shutdown passes `statistics`, which are traced once
// the connections are gone; the unwinding after a failure passes none. Each
// step runs even if one before it failed; the first failure is thrown at the
// end. Idempotent, so the unwinding may repeat what a failed shutdown began.
void StopServerThreads(const CServerThreads& threads, Kelvane::CServerStatistics* statistics)
{
   std::exception_ptr failure;
   const auto step = [&failure](auto&& action)
   {
      try
      {
         action();
      }
      catch (...)
      {
         if (!failure)
         {
            failure = std::current_exception();
         }
      }
   };
   step([&] { threads.server1.WaitForShutdownToComplete(); });
   step([&] { threads.server2.WaitForShutdownToComplete(); });
   // Every connection is being reset already; the timer closes none after this.
   step([&] { threads.connectionTimer.Stop(); });
   // A pool stopped at once would drop the packets and work items still on
   // their way for the connections just reset, and with them the sockets.
   step([&] { WaitForSocketsToComeBack(threads.sockets, Sizing::kSocketsComeBackLimitMs); });
   if (statistics != nullptr)
   {
      step([&] { statistics->StopAndTrace(); });
   }
   step([&]
        { threads.threadPool.WaitForShutdownToComplete(Sizing::kPoolShutdownTimeoutMs, true); });
   step([&] { threads.ioPool.Stop(); });
   if (failure)
   {
      std::rethrow_exception(failure);
   }
}

// Where the listeners listen, which contexts and which time-outs their
// connections take.
void ConfigureServers(const Kelvane::CServerOptions& options, Kelvane::CSocketServer& server1,
                      Kelvane::CSocketServer& server2, OpenSSL::CSSLContextSource& contexts,
                      Socket::CConnectionTimer& connectionTimer)
{
   if (!options.bind.empty())
   {
      // Checked when the command line was read.
      const auto address = Socket::InternetAddress::FromNumericText(options.bind, 0);
      server1.SetListeningAddress(*address);
      server2.SetListeningAddress(*address);
   }
   server1.SetContextSource(&contexts);
   server2.SetContextSource(&contexts);

   if (options.handshakeTimeout != 0 || options.idleTimeout != 0)
   {
      server1.SetConnectionTimer(&connectionTimer);
      server2.SetConnectionTimer(&connectionTimer);
      // Either server marks the time-outs of both (they share the slot).
      connectionTimer.SetListener(&server1);
      connectionTimer.Start();
   }
   server1.SetReusePort(options.reusePort);
   server2.SetReusePort(options.reusePort);
}

// A control event; a failure is described (naming the file or directory at
// fault and its owner) and goes on.
std::unique_ptr<Win32::CManualResetEvent> MakeControlEvent(const std::wstring& name,
                                                           CStartState& state)
{
   try
   {
      return std::make_unique<Win32::CManualResetEvent>(name, false);
   }
   catch (const Win32::CWin32Exception& e)
   {
      state.failure = "cannot make the control event " + Win32::ToNarrowString(name) + ": " +
                      Platform::NamedEvent::DescribeFailure(name, e.GetError()) +
                      " - only a directory of this user's own (mode 0700) can hold it";
      throw;
   }
}

// From the control events to the end of the control loop: the start has
// succeeded once they exist, and only then is "Accepting connections on
// ports ..." traced.
void RunControlLoop(const Kelvane::CServerOptions& options, Kelvane::CSocketServer& server1,
                    Kelvane::CSocketServer& server2, OpenSSL::CSSLContextSource& contexts,
                    Kelvane::CServerStatistics& statistics, CStartState& state)
{
   const Kelvane::ControlEventNames names = Kelvane::MakeControlEventNames(options.instance);
   const auto shutdownEvent = MakeControlEvent(names.shutdown, state);
   const auto pauseResumeEvent = MakeControlEvent(names.pauseResume, state);
   Win32::CManualResetEvent reloadEvent(false);
   Kelvane::CServiceControl service(contexts, options.passPhraseFile, server1.GetListeningPort(),
                                    server2.GetListeningPort(), statistics);

   {
      // Ctrl-C and a service manager's SIGTERM take the controller's path;
      // SIGHUP asks the control loop for a reload.
      Platform::TerminationSignalWatcher signals(
          [&shutdownEvent, &reloadEvent](int signal)
          {
             const bool reload = Platform::IsReloadSignal(signal);
             Win32::Output(std::string("Received ") + Platform::TerminationSignalName(signal) +
                           (reload ? " - reloading" : " - shutting down"));
             (reload ? reloadEvent : *shutdownEvent).Set();
          });

      Win32::Output(AcceptingLine(options, server1, server2));
      state.started = true;
      service.Ready();
      Kelvane::CControlLoop(*shutdownEvent, *pauseResumeEvent, reloadEvent, service)
          .Run(server1, server2);
   }
   service.Stopping();
}

// After the threads have stopped: lists the buffers and sockets never given
// back, and gives every one of them back.
void TraceAndReleaseLeftovers(Socket::CDebugBufferAllocator& buffers,
                              Socket::CDebugAsyncSocketAllocator& sockets)
{
   // Whatever the limits held back is told before the statistics.
   Win32::FlushTraceLimits();
   Win32::Output(L"Buffers:\r\n" + buffers.DebugString());
   buffers.ReleaseBuffers();

   Win32::Output(L"Sockets:\r\n" + sockets.DebugString());
   sockets.ReleaseSockets();
}

// The whole server, on the main thread; returns after the orderly shutdown.
// Any exception leaves it after everything built so far has been destroyed.
void RunServer(const Kelvane::CServerOptions& options, CStartState& state)
{
   // Quiet, the monitors do not even format their lines.
   const bool traceEvents = !options.quiet;

   Win32::CNamedIndex slotRegistry;

   // Before any thread of the server waits.
   Platform::AdaptiveSpin::SetLongest(std::int64_t{options.spinMicroseconds} * 1000);

   Socket::CDebugIOPool ioPool(options.ioThreads, traceEvents);
   // The echo pool's thread and its workers are the serial stages; the I/O threads that feed
   // them take a lower priority, so that they do not take their cores (lowering needs no
   // privilege).
   ioPool.SetWorkerNice(Sizing::kFeederNice);
   ioPool.Start();
   // A monitor whose workers still run must not be destroyed.
   const Win32::TOnUnwind stopIOPool([&] { IgnoringFailures([&] { ioPool.Stop(); }); });

   Win32::CSharedCriticalSection lockPool(Sizing::kSharedLocks, Sizing::kSharedLockKeyMultiplier);

   Kelvane::CThreadPool threadPool(
       lockPool, slotRegistry, Sizing::kInitialWorkers, Sizing::kMinWorkers, Sizing::kMaxWorkers,
       Sizing::kMaxDormantWorkers, Sizing::kPoolMaintenancePeriodMs, Sizing::kDispatchTimeoutMs,
       Sizing::kMaxWorkersDispatchTimeoutMs);
   threadPool.Start();
   // Its own thread creates workers through this object's overrides, so it
   // must have ended before the object is destroyed.
   const Win32::TOnUnwind stopThreadPool(
       [&]
       {
          IgnoringFailures(
              [&] { threadPool.WaitForShutdownToComplete(Sizing::kPoolShutdownTimeoutMs, true); });
       });

   const std::size_t baseSlots = slotRegistry.Lock();

   OpenSSL::CUsesOpenSSL usesOpenSSL(true);

   OpenSSL::CSSLContext context(Kelvane::CreateServerContextDescribingFailure(state.failure));
   // New connections take their context from here, which a reload replaces.
   OpenSSL::CSSLContextSource contexts(context);

   Socket::CDebugAsyncSocketAllocator socketAllocator(lockPool, Sizing::kMaxPooledSockets,
                                                      static_cast<std::uint32_t>(baseSlots), true,
                                                      traceEvents);

   Socket::CDebugBufferAllocator bufferAllocator(options.bufferSize, options.keptBuffers,
                                                 traceEvents);

   // One timer for the connections of both servers; built before them, as
   // it reserves a socket slot too, and it outlives them.
   Socket::CConnectionTimer connectionTimer(socketAllocator,
                                            std::chrono::seconds(options.handshakeTimeout),
                                            std::chrono::seconds(options.idleTimeout));

   // Both are built before either accepts: building one reserves its slots,
   // which the socket allocator refuses once it has handed out a socket.
   Kelvane::CSocketServer server1(threadPool, Sizing::kMessageBufferSize, context, false,
                                  Sizing::kListenAddress, options.ports[0], ioPool, socketAllocator,
                                  bufferAllocator, options.backlog,
                                  Kelvane::CSocketServer::kMaxPendingBytes);
   Kelvane::CSocketServer server2(threadPool, Sizing::kMessageBufferSize, context, true,
                                  Sizing::kListenAddress, options.ports[1], ioPool, socketAllocator,
                                  bufferAllocator, options.backlog,
                                  Kelvane::CSocketServer::kMaxPendingBytes);

   // A failure from here on (the second port taken while the first accepts,
   // say) still stops the threads in order before anything they use goes.
   const CServerThreads threads{server1,         server2,    connectionTimer,
                                socketAllocator, threadPool, ioPool};
   const Win32::TOnUnwind stopThreads(
       [&] { IgnoringFailures([&] { StopServerThreads(threads, nullptr); }); });

   ConfigureServers(options, server1, server2, contexts, connectionTimer);
   server1.Start();
   StartAccepting(server1, options.ports[0], state);
   server2.Start();
   StartAccepting(server2, options.ports[1], state);

   // Answers `kelvanectl stats` until the shutdown traces the counters. It
   // is up before the "Accepting" line, so whoever waits for that line can
   // ask.
   Kelvane::CServerStatistics statistics(options.instance, server1, server2);

   RunControlLoop(options, server1, server2, contexts, statistics, state);

   StopServerThreads(threads, &statistics);
#if VELMORA_STAGE_TIMES
   Win32::Output(Kelvane::StageTimes::Table());
#endif
   TraceAndReleaseLeftovers(bufferAllocator, socketAllocator);
}

} // namespace

int main(int argc, char** argv)
{
   // First of all, before any thread exists: every thread started from here
   // on inherits the mask, so SIGINT and SIGTERM reach only the watcher.
   Platform::BlockTerminationSignals();

   const Kelvane::CParsedCommandLine parsed = Kelvane::ParseServerOptions(argc, argv);
   if (!parsed.run)
   {
      if (!parsed.text.empty())
      {
         std::fputs(parsed.text.c_str(), stdout);
      }
      if (!parsed.error.empty())
      {
         // For the person at the command line only: nothing has started, and
         // the log named there may be the wrong one.
         std::fputs(("kelvane: " + parsed.error + "\n").c_str(), stderr);
      }
      return parsed.exitCode;
   }
   const Kelvane::CServerOptions& options = parsed.options;
   Win32::SetLogFileName(options.logFile);
   if (options.quiet)
   {
      Kelvane::MakeTraceQuiet();
   }

   CStartState state;
   std::string traced;
   if (Kelvane::RunWithOutermostHandler(
           [&]
           {
              if (!options.passPhraseFile.empty())
              {
                 Kelvane::LoadPassPhraseFile(options.passPhraseFile);
              }
              RunServer(options, state);
           },
           &traced) == 0)
   {
      return Kelvane::kExitSuccess;
   }
   const std::string what =
       state.failure.empty() ? Kelvane::DescribeOtherFailure(traced) : state.failure;
   std::fputs(Kelvane::FailureLine(state.started, what).c_str(), stderr);
   return state.started ? Kelvane::kExitFailedRunning : Kelvane::kExitStartFailed;
}
