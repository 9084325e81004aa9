#pragma once

// Hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) as exceptions.
//
// A thread that installs a fault handler has each of its faults passed to that
// handler, in the signal handler's context on the faulting thread; the handler
// throws, and the exception unwinds from the faulting instruction (code that
// may fault must be built with -fnon-call-exceptions). Threads without a
// handler keep the previous disposition (a crash stays a crash). Limits: a
// fault inside the C library or in code without unwind tables still ends the
// process, and so does a stack overflow (there is no alternate signal stack).

#include <cstdint>

namespace Velmora::Platform
{

// Fault codes, numbered as the structured-exception codes of the system this
// framework came from.
inline constexpr std::uint32_t kFaultAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kFaultDatatypeMisalignment = 0x80000002;
inline constexpr std::uint32_t kFaultArrayBoundsExceeded = 0xC000008C;
inline constexpr std::uint32_t kFaultFloatDenormalOperand = 0xC000008D;
inline constexpr std::uint32_t kFaultFloatDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kFaultFloatInexactResult = 0xC000008F;
inline constexpr std::uint32_t kFaultFloatInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kFaultFloatOverflow = 0xC0000091;
inline constexpr std::uint32_t kFaultFloatUnderflow = 0xC0000093;
inline constexpr std::uint32_t kFaultIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kFaultIntOverflow = 0xC0000095;
inline constexpr std::uint32_t kFaultPrivilegedInstruction = 0xC0000096;
inline constexpr std::uint32_t kFaultInPageError = 0xC0000006;
inline constexpr std::uint32_t kFaultIllegalInstruction = 0xC000001D;

struct FaultInfo
{
   std::uint32_t code = 0;         // one of the kFault... codes
   std::uintptr_t address = 0;     // the faulting instruction
   std::uintptr_t dataAddress = 0; // the address accessed (SIGSEGV, SIGBUS), else 0
   int signal = 0;
};

// Called on the faulting thread, in its signal handler; expected to throw. If
// it returns, the fault takes its previous course.
using FaultHandler = void (*)(const FaultInfo& fault);

// The calling thread only: installs `handler` (null: none) for this thread and
// returns the one installed before. The process-wide signal handlers are put
// in place on the first call that installs a handler.
FaultHandler SetThreadFaultHandler(FaultHandler handler) noexcept;

// The code for a signal and its si_code (exposed for tests of the mapping).
std::uint32_t FaultCodeFromSignal(int signal, int siCode) noexcept;

} // namespace Velmora::Platform
