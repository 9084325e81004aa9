#include "LoadProcesses.h"

#include "LoadOptions.h"
#include "LoadWorker.h"

#include <Platform/Files/FileDescriptor.h>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <type_traits>

// Lives in an anonymous shared mapping made before the fork. Lock-free
// atomics work across processes there; nothing in it may need a lock.
struct LoadProcesses::Control
{
   static constexpr unsigned kMaxProcesses = 256;

   // Children raise `ready` and `failed`; the parent sets `start` and `stop`, which the children
   // poll. Each child writes only the `published` entry of its own index.
   std::atomic<unsigned> ready{0};
   std::atomic<bool> start{false};
   std::atomic<bool> stop{false};
   std::atomic<bool> failed{false};
   std::atomic<std::uint64_t> published[kMaxProcesses]{};
};

namespace
{

// An atomic that falls back to a lock would take one private to each process, and so protect
// nothing across the fork.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// Both types cross the pipe as raw bytes. A member that owns memory, such as a string, would
// arrive as a pointer into another process.
static_assert(std::is_trivially_copyable_v<LoadCounters> &&
              std::is_trivially_copyable_v<LatencyHistogram>);

using Velmora::Platform::ReadAll;
using Velmora::Platform::WriteAll;

// OpenSSL calls this for the encrypted key. It expects the length as the result and needs no
// terminator; a phrase longer than the buffer is cut to `size`.
int PassPhraseCallback(char* buffer, int size, int /*rwflag*/, void* /*userdata*/)
{
   const std::string phrase = ClientKeyPassPhrase();
   const int length = std::min(size, static_cast<int>(phrase.size()));
   std::copy_n(phrase.data(), length, buffer);
   return length;
}

// Exiting here runs no LoadProcesses destructor, as the object is still under construction.
// Children forked earlier end through the parent-death signal that RunChild requests.
[[noreturn]] void FailToStart(const char* what)
{
   std::perror(what);
   std::exit(2); // NOLINT(concurrency-mt-unsafe): no other thread exists
}

} // namespace

SSL_CTX* CreateClientContext(const LoadOptions& options)
{
   if (options.tls == TlsMode::None)
   {
      return nullptr;
   }
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   const int version = options.tls == TlsMode::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
   // Equal bounds pin the version, so a run never measures another one: the handshake fails if the
   // server does not offer it.
   SSL_CTX_set_min_proto_version(context, version);
   SSL_CTX_set_max_proto_version(context, version);
   // A write may then take part of the data, and its retry may pass another address, as happens
   // when a vector of queued bytes has grown in between.
   SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   // Whole records and what follows them in one read, instead of a read for
   // each record's header and another for its body.
   SSL_CTX_set_read_ahead(context, 1);
   if (!options.caFile.empty())
   {
      if (SSL_CTX_load_verify_locations(context, options.caFile.c_str(), nullptr) != 1)
      {
         std::fprintf(stderr, "echo-load: cannot read roots from %s\n", options.caFile.c_str());
         std::exit(2); // NOLINT(concurrency-mt-unsafe): no worker thread exists
      }
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   }
   if (!options.clientCertFile.empty())
   {
      // Must come before the key is loaded, because that call is what asks for the pass phrase.
      SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
      if (SSL_CTX_use_certificate_chain_file(context, options.clientCertFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context, options.clientCertFile.c_str(), SSL_FILETYPE_PEM) !=
              1)
      {
         std::fprintf(stderr, "echo-load: cannot load the client certificate from %s\n",
                      options.clientCertFile.c_str());
         std::exit(2); // NOLINT(concurrency-mt-unsafe): no worker thread exists
      }
   }
   return context;
}

LoadProcesses::LoadProcesses(const LoadOptions& options, const sockaddr_storage& address)
{
   const unsigned processes = std::min(options.threads, Control::kMaxProcesses);
   m_controlSize = sizeof(Control);
   // MAP_SHARED keeps parent and children on the same pages after the fork; with a private mapping
   // each would see only its own writes.
   void* memory =
       ::mmap(nullptr, m_controlSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
   if (memory == MAP_FAILED)
   {
      FailToStart("echo-load: mmap");
   }
   m_control = new (memory) Control;

   // Whatever is buffered would otherwise be written once by every process.
   std::fflush(stdout);
   std::fflush(stderr);
   unsigned firstId = 0;
   for (unsigned index = 0; index < processes; ++index)
   {
      // The first processes take the remainder. 10 connections over 4 processes give 3, 3, 2 and
      // 2, with first ids 0, 3, 6 and 8.
      const unsigned count =
          options.connections / processes + (index < options.connections % processes ? 1 : 0);
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
      {
         FailToStart("echo-load: pipe2");
      }
      const pid_t pid = ::fork();
      if (pid < 0)
      {
         FailToStart("echo-load: fork");
      }
      if (pid == 0)
      {
         ::close(fds[0]);
         // The descriptors of the processes forked before this one.
         for (const int fd : m_resultFds)
         {
            ::close(fd);
         }
         // Never returns, so a child cannot go on with this loop and fork children of its own.
         RunChild(options, address, index, firstId, count, fds[1]);
      }
      ::close(fds[1]);
      // Both lists grow together: one index names the pid, the pipe and the `published` entry of a
      // process.
      m_pids.push_back(pid);
      m_resultFds.push_back(fds[0]);
      firstId += count;
   }
}

LoadProcesses::~LoadProcesses()
{
   for (const pid_t pid : m_pids)
   {
      // Skips reaped entries. The test matters beyond tidiness: kill() with pid -1 signals every
      // process the user may signal.
      if (pid > 0)
      {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
      }
   }
   for (const int fd : m_resultFds)
   {
      ::close(fd);
   }
   m_control->~Control();
   ::munmap(m_control, m_controlSize);
}

void LoadProcesses::RunChild(const LoadOptions& options, const sockaddr_storage& address,
                             unsigned index, unsigned firstId, unsigned count, int resultFd)
{
   // A load process never outlives the run that started it.
   ::prctl(PR_SET_PDEATHSIG, SIGKILL);
   // The parent may have died between the fork and the prctl call, in which case no signal would
   // ever come; being a child of process 1 shows it.
   if (::getppid() == 1)
   {
      ::_exit(2);
   }
   int status = 0;
   try
   {
      SSL_CTX* context = CreateClientContext(options);
      {
         // The inner scope destroys the worker and its connections before their context is freed.
         LoadWorker worker(options, context, address, firstId, count);
         worker.Run(m_control->ready, m_control->start, m_control->stop, m_control->failed,
                    m_control->published[index]);
         const auto length = static_cast<std::uint32_t>(worker.FirstFailure().size());
         const double cpu = worker.CpuSeconds();
         // Order and sizes must match the reads in Collect: counters, latencies, CPU time, text
         // length, text.
         if (!WriteAll(resultFd, &worker.Counters(), sizeof(LoadCounters)) ||
             !WriteAll(resultFd, &worker.Latencies(), sizeof(LatencyHistogram)) ||
             !WriteAll(resultFd, &cpu, sizeof cpu) || !WriteAll(resultFd, &length, sizeof length) ||
             !WriteAll(resultFd, worker.FirstFailure().data(), length))
         {
            status = 2;
         }
      }
      // Accepts the null context of a plain TCP run.
      SSL_CTX_free(context);
   }
   catch (const std::exception& e)
   {
      std::fprintf(stderr, "echo-load: load process %u: %s\n", index, e.what());
      status = 2;
   }
   // _exit does not flush stdio buffers.
   std::fflush(stderr);
   // No exit handlers: they belong to the parent's copy of the program.
   ::_exit(status);
}

bool LoadProcesses::WaitUntilReady()
{
   // Each process gives up on connections after 60 s; this is the margin.
   const auto deadline = Clock::now() + std::chrono::seconds(90);
   while (m_control->ready.load() < m_pids.size())
   {
      for (pid_t& pid : m_pids)
      {
         int status = 0;
         // WNOHANG makes this a check, not a wait: it returns 0 while the process is still
         // running.
         if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
         {
            pid = -1; // reaped: ended before it was ready
            return false;
         }
      }
      if (Clock::now() > deadline)
      {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return true;
}

void LoadProcesses::Start()
{
   m_control->start.store(true);
}

void LoadProcesses::Stop()
{
   m_control->stop.store(true);
}

bool LoadProcesses::Failed() const
{
   return m_control->failed.load();
}

std::uint64_t LoadProcesses::PublishedMessages() const
{
   std::uint64_t total = 0;
   for (std::size_t index = 0; index < m_pids.size(); ++index)
   {
      // Relaxed is enough, as the sum only feeds the progress line. It may lag by about 100 ms,
      // the interval at which the workers publish.
      total += m_control->published[index].load(std::memory_order_relaxed);
   }
   return total;
}

// Reads each pipe to the end before waiting for its process. The other way round, a child whose
// result exceeds the pipe's buffer would block in its write while the parent waited for its exit.
std::vector<LoadResult> LoadProcesses::Collect()
{
   std::vector<LoadResult> results(m_pids.size());
   for (std::size_t index = 0; index < m_pids.size(); ++index)
   {
      LoadResult& result = results[index];
      std::uint32_t length = 0;
      const int fd = m_resultFds[index];
      // The length is tested only after it was read, and the limit of 1 MiB keeps a garbled value
      // from causing a huge allocation.
      bool complete = ReadAll(fd, &result.counters, sizeof result.counters) &&
                      ReadAll(fd, &result.latencies, sizeof result.latencies) &&
                      ReadAll(fd, &result.cpuSeconds, sizeof result.cpuSeconds) &&
                      ReadAll(fd, &length, sizeof length) && length < (1U << 20);
      if (complete)
      {
         result.firstFailure.resize(length);
         complete = ReadAll(fd, result.firstFailure.data(), length);
      }
      int status = 0;
      if (m_pids[index] > 0 && ::waitpid(m_pids[index], &status, 0) == m_pids[index])
      {
         m_pids[index] = -1;
         // A result that arrived whole is still dropped when the process was killed or ended with
         // a non-zero status.
         complete = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (!complete)
      {
         // Clears partly read figures so that they cannot enter the totals; the one failure makes
         // the program's exit code non-zero.
         result = LoadResult{};
         result.counters.failures = 1;
         result.firstFailure = "load process " + std::to_string(index) + " ended without a result";
      }
   }
   return results;
}
