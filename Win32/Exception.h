#pragma once

// The exception family of the framework and its diagnostic trace.

#include <Platform/Signals/FaultTranslator.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora::Win32
{

// A failure: where it happened ("CClass::Method() - systemcall") and what
// went wrong. Thrown by value, caught by reference.
class CException
{
public:
   CException(const std::wstring& where, const std::wstring& message);
   virtual ~CException();

   virtual std::wstring Where() const;
   virtual std::wstring Message() const;

   // Shows the error to the user: there is no message box in a console
   // program here, so caption (Where()) and text (Message()) go to standard
   // error. `parent` is accepted for the interface and ignored.
   void ShowMessageBox(void* parent) const;

protected:
   std::wstring m_where;
   std::wstring m_message;
};

// A failed system call, with its error number.
class CWin32Exception : public CException
{
public:
   // The message is GetLastErrorMessage(error).
   CWin32Exception(const std::wstring& where, std::uint32_t error);

   // An explicit message; the error is 0.
   CWin32Exception(const std::wstring& where, const std::wstring& message);

   std::uint32_t GetError() const { return m_error; }

protected:
   std::uint32_t m_error;
};

// A hardware fault turned into an exception on a thread that holds a
// Translator. Not derived from CException: catch it separately.
class CSEHException
{
public:
   // Where() becomes "0x" and at least eight lower-case hexadecimal digits of
   // `address` (the whole 64-bit value, never truncated); Message() the name
   // of `code` ("INT_DIVIDE_BY_ZERO", ..., or "Unknown exception").
   CSEHException(std::uint32_t code, std::uintptr_t address);

   std::wstring Where() const { return m_where; }
   std::wstring Message() const { return m_message; }
   std::uint32_t GetCode() const { return m_code; }

   // The name of a fault code, or "Unknown exception".
   static const std::wstring& CodeName(std::uint32_t code);

   // Scoped, on one thread: while it lives, a hardware fault on the thread
   // that built it is thrown from the faulting instruction as a CSEHException.
   // Destroying it (on the same thread) puts the previous translator back.
   class Translator
   {
   public:
      Translator();
      ~Translator();

      Translator(const Translator&) = delete;
      Translator& operator=(const Translator&) = delete;

   private:
      Platform::FaultHandler m_previous;
   };

private:
   std::wstring m_where;
   std::wstring m_message;
   std::uint32_t m_code;
};

// Any thread: the system text for an error number (errno values, Winsock and
// wait numbers); never empty ("Unknown error N" for unknown numbers).
std::wstring GetLastErrorMessage(std::uint32_t error);

// Any thread: writes one trace line "<thread id>: <text>" under the trace lock
// to standard output (flushed), to the debugger channel (with "\n") and to the
// log file (with "\r\n", flushed). The log opens for appending at the first
// line and starts with the banner "****************New Log*****************";
// a new log file is created readable and writable by its owner only (0600),
// an existing one keeps its mode. A log that cannot be opened receives
// nothing; the first failure is reported by one line on standard error, and
// opening is tried again at most once a second. Nothing is locked while the
// trace lock is held except the destinations' own locks.
void Output(std::wstring_view text);

// As above, for 8-bit (UTF-8) text.
void Output(std::string_view text);

// Decides whether Output writes a line; the text is the line without its
// thread-id prefix. Runs on the tracing thread before the trace lock is
// taken, so it must take no lock that a tracing thread may hold.
using TraceFilter = bool (*)(std::wstring_view text);

// Any thread, best before other threads trace: from now on Output drops every
// line for which `filter` returns false. Null (the default) keeps every line.
void SetTraceFilter(TraceFilter filter);

// Any thread: names the log file (default "/Velmora.log"). Call it before the
// first trace line; if the log is already open it is closed, and the next line
// opens the new file (with a new banner). A failure to open the new name is
// reported again.
void SetLogFileName(const std::string& fileName);

// Any thread: the current log file name.
std::string GetLogFileName();

// Any thread, e.g. after logrotate has renamed the log: opens the file at the
// log's path afresh (created 0600 if it no longer exists, appended to
// otherwise) and, once that has succeeded, closes the previous one and
// writes a new banner. If the file cannot be opened the previous one (if
// any) stays in use. Returns an empty text on success, else why the file
// could not be opened ("it is a symbolic link", "Too many open files", ...).
[[nodiscard]] std::string ReopenLogFile();

} // namespace Velmora::Win32
