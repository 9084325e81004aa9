#include <Win32/Exception.h>

#include <Win32/CriticalSection.h>
#include <Win32/TraceLimit.h>

#include <Platform/Files/OwnFile.h>
#include <Platform/Sync/NativeThread.h>
#include <Platform/System/DebuggerChannel.h>
#include <Platform/System/Error.h>
#include <Platform/Text/Utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace Velmora::Win32
{

namespace
{

constexpr char kBanner[] = "****************New Log*****************";
constexpr std::chrono::seconds kReopenInterval{1};

struct TraceState
{
   CCriticalSection lock;
   std::string fileName = "/Velmora.log";
   std::FILE* file = nullptr;
   // Whether standard error has been told that fileName cannot be opened.
   bool openFailureReported = false;
   // A log that failed to open is not tried again before this.
   std::chrono::steady_clock::time_point nextOpenAttempt;
};

std::atomic<TraceFilter> g_traceFilter{nullptr};

TraceState& Trace()
{
   // Never destroyed: threads still tracing while the process exits must
   // find the lock, and the stream is flushed after every line anyway.
   static TraceState* state = new TraceState;
   return *state;
}

void WriteAll(std::FILE* stream, const std::string& text)
{
   std::fwrite(text.data(), 1, text.size(), stream);
   std::fflush(stream);
}

// The trace log may hold whatever the server reports about its peers: a new
// one is readable by its owner alone, an existing one keeps its mode, and a
// link, a pipe or another user's file is refused (OwnFile.h). On failure
// `refusal` names the broken rule, or is null and errno says why.
std::FILE* OpenLogFile(const std::string& fileName, const char*& refusal)
{
   Platform::FileDescriptor fd = Platform::OpenOwnFileForAppend(fileName, refusal);
   if (!fd)
   {
      return nullptr;
   }
   std::FILE* file = ::fdopen(fd.get(), "a");
   if (file == nullptr)
   {
      const int error = errno;
      fd.reset();
      errno = error;
      return nullptr;
   }
   // The stream closes the descriptor from now on.
   fd.release();
   return file;
}

// The thread's identifier, asked of the system once per thread.
std::uint32_t TraceThreadId()
{
   thread_local const std::uint32_t id = Platform::CurrentThreadId();
   return id;
}

[[noreturn]] void ThrowFault(const Platform::FaultInfo& fault)
{
   throw CSEHException(fault.code, fault.address);
}

} // namespace

CException::CException(const std::wstring& where, const std::wstring& message)
    : m_where(where), m_message(message)
{
}

CException::~CException() = default;

std::wstring CException::Where() const
{
   return m_where;
}

std::wstring CException::Message() const
{
   return m_message;
}

void CException::ShowMessageBox(void* /*parent*/) const
{
   const std::string text =
       Platform::NarrowToUtf8(m_where) + ": " + Platform::NarrowToUtf8(m_message) + "\n";
   WriteAll(stderr, text);
}

CWin32Exception::CWin32Exception(const std::wstring& where, std::uint32_t error)
    : CException(where, GetLastErrorMessage(error)), m_error(error)
{
}

CWin32Exception::CWin32Exception(const std::wstring& where, const std::wstring& message)
    : CException(where, message), m_error(0)
{
}

CSEHException::CSEHException(std::uint32_t code, std::uintptr_t address)
    : m_message(CodeName(code)), m_code(code)
{
   char where[2 + 16 + 1];
   std::snprintf(where, sizeof(where), "0x%08" PRIxPTR, address);
   m_where.assign(where, where + std::char_traits<char>::length(where));
}

const std::wstring& CSEHException::CodeName(std::uint32_t code)
{
   struct Name
   {
      std::uint32_t code;
      std::wstring name;
   };
   static const Name kNames[] = {
       {0xC0000005, L"ACCESS_VIOLATION"},
       {0x80000002, L"DATATYPE_MISALIGNMENT"},
       {0x80000003, L"BREAKPOINT"},
       {0x80000004, L"SINGLE_STEP"},
       {0xC000008C, L"ARRAY_BOUNDS_EXCEEDED"},
       {0xC000008D, L"FLT_DENORMAL_OPERAND"},
       {0xC000008E, L"FLT_DIVIDE_BY_ZERO"},
       {0xC000008F, L"FLT_INEXACT_RESULT"},
       {0xC0000090, L"FLT_INVALID_OPERATION"},
       {0xC0000091, L"FLT_OVERFLOW"},
       {0xC0000092, L"FLT_STACK_CHECK"},
       {0xC0000093, L"FLT_UNDERFLOW"},
       {0xC0000094, L"INT_DIVIDE_BY_ZERO"},
       {0xC0000095, L"INT_OVERFLOW"},
       {0xC0000096, L"PRIV_INSTRUCTION"},
       {0xC0000006, L"IN_PAGE_ERROR"},
       {0xC000001D, L"ILLEGAL_INSTRUCTION"},
       {0xC0000025, L"NONCONTINUABLE_EXCEPTION"},
       {0xC00000FD, L"STACK_OVERFLOW"},
       {0xC0000026, L"INVALID_DISPOSITION"},
       {0x80000001, L"GUARD_PAGE"},
       {0xC0000008, L"INVALID_HANDLE"},
   };
   static const std::wstring kUnknown = L"Unknown exception";
   for (const Name& name : kNames)
   {
      if (name.code == code)
      {
         return name.name;
      }
   }
   return kUnknown;
}

CSEHException::Translator::Translator()
{
   // Build the names now, so a first fault does not construct them inside
   // the signal handler.
   CodeName(0);
   m_previous = Platform::SetThreadFaultHandler(&ThrowFault);
}

CSEHException::Translator::~Translator()
{
   Platform::SetThreadFaultHandler(m_previous);
}

std::wstring GetLastErrorMessage(std::uint32_t error)
{
   // The lookup itself never fails here: unknown numbers have a text of
   // their own, so there is no second lookup to fall back on.
   return Platform::ErrorText(error);
}

void Output(std::wstring_view text)
{
   try
   {
      // What the limiters held back in a second that is over comes first.
      Detail::FlushDueTraceLimits();
      if (const TraceFilter filter = g_traceFilter.load(std::memory_order_acquire);
          filter != nullptr && !filter(text))
      {
         return;
      }
      // Built before the lock is taken: the lock is held for the writes only.
      std::string line = std::to_string(TraceThreadId()) + ": " + Platform::NarrowToUtf8(text);
      line += '\n';

      TraceState& trace = Trace();
      CCriticalSection::Owner owner(trace.lock);

      WriteAll(stdout, line);
      Platform::WriteToDebugger(line);

      if (trace.file == nullptr && std::chrono::steady_clock::now() >= trace.nextOpenAttempt)
      {
         // Tried again now and then, as the file may become writable later,
         // but not at every line; standard error hears of the failure once.
         const char* refusal = nullptr;
         trace.file = OpenLogFile(trace.fileName, refusal);
         const int error = errno;
         if (trace.file != nullptr)
         {
            WriteAll(trace.file, std::string(kBanner) + "\r\n");
         }
         else
         {
            trace.nextOpenAttempt = std::chrono::steady_clock::now() + kReopenInterval;
            if (!trace.openFailureReported)
            {
               trace.openFailureReported = true;
               const std::string reason =
                   refusal != nullptr ? std::string(refusal)
                                      : Platform::NarrowToUtf8(
                                            GetLastErrorMessage(static_cast<std::uint32_t>(error)));
               WriteAll(stderr, "Cannot open the log file " + trace.fileName + ": " + reason +
                                    "; the trace goes to the console only\n");
            }
         }
      }
      if (trace.file != nullptr)
      {
         line.back() = '\r';
         line += '\n';
         WriteAll(trace.file, line);
      }
   }
   catch (...)
   {
      // Tracing never fails its caller.
   }
}

void Output(std::string_view text)
{
   try
   {
      Output(std::wstring_view(Platform::WidenUtf8(text)));
   }
   catch (...)
   {
      // Tracing never fails its caller.
   }
}

void SetTraceFilter(TraceFilter filter)
{
   g_traceFilter.store(filter, std::memory_order_release);
}

namespace
{

// Under the trace lock: the next line opens trace.fileName afresh.
void CloseLogFile(TraceState& trace)
{
   if (trace.file != nullptr)
   {
      std::fclose(trace.file);
      trace.file = nullptr;
   }
   trace.openFailureReported = false;
   trace.nextOpenAttempt = {};
}

} // namespace

void SetLogFileName(const std::string& fileName)
{
   TraceState& trace = Trace();
   CCriticalSection::Owner owner(trace.lock);
   CloseLogFile(trace);
   trace.fileName = fileName;
}

std::string ReopenLogFile()
{
   TraceState& trace = Trace();
   CCriticalSection::Owner owner(trace.lock);
   // The new file first: at the descriptor limit, say, the old one must go
   // on receiving the trace rather than nothing at all.
   const char* refusal = nullptr;
   std::FILE* file = OpenLogFile(trace.fileName, refusal);
   if (file == nullptr)
   {
      const int error = errno;
      return refusal != nullptr
                 ? std::string(refusal)
                 : Platform::NarrowToUtf8(GetLastErrorMessage(static_cast<std::uint32_t>(error)));
   }
   CloseLogFile(trace);
   trace.file = file;
   WriteAll(trace.file, std::string(kBanner) + "\r\n");
   return std::string();
}

std::string GetLogFileName()
{
   TraceState& trace = Trace();
   CCriticalSection::Owner owner(trace.lock);
   return trace.fileName;
}

} // namespace Velmora::Win32
