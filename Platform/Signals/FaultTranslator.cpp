#include <Platform/Signals/FaultTranslator.h>

#include <csignal>
#include <mutex>
#include <ucontext.h>

namespace Velmora::Platform
{

namespace
{

// A plain pointer: read in the signal handler, so it needs no initialiser
// call.
thread_local FaultHandler t_handler = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct sigaction g_previous[NSIG];
std::once_flag g_installed;

std::uintptr_t InstructionAddress(const siginfo_t* info, const void* context)
{
   const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
   (void)info;
   return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
   (void)info;
   return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
   (void)user;
   return reinterpret_cast<std::uintptr_t>(info->si_addr);
#endif
}

// The fault takes the course it would have taken without us.
void PassOn(int signal, siginfo_t* info, void* context)
{
   const struct sigaction& previous = g_previous[signal];
   if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr)
   {
      previous.sa_sigaction(signal, info, context);
      return;
   }
   if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
   {
      previous.sa_handler(signal);
      return;
   }
   // Default action: returning re-executes the faulting instruction, which
   // now ends the process; a signal that was sent rather than raised by a
   // fault is raised again.
   struct sigaction fallback = {};
   fallback.sa_handler = SIG_DFL;
   sigemptyset(&fallback.sa_mask);
   sigaction(signal, &fallback, nullptr);
   if (info->si_code <= 0)
   {
      raise(signal);
   }
}

void OnFault(int signal, siginfo_t* info, void* context)
{
   const FaultHandler handler = t_handler;
   // Only faults of this thread's own instructions are thrown; a signal sent
   // by kill() may arrive anywhere, where nothing can be unwound.
   if (handler != nullptr && info->si_code > 0)
   {
      FaultInfo fault;
      fault.code = FaultCodeFromSignal(signal, info->si_code);
      fault.address = InstructionAddress(info, context);
      fault.dataAddress = (signal == SIGSEGV || signal == SIGBUS)
                              ? reinterpret_cast<std::uintptr_t>(info->si_addr)
                              : 0;
      fault.signal = signal;
      handler(fault); // throws through the signal frame
   }
   PassOn(signal, info, context);
}

void InstallSignalHandlers()
{
   struct sigaction action = {};
   action.sa_sigaction = OnFault;
   // SA_NODEFER: the handler leaves by throwing, never by returning, so the
   // signal must not stay blocked, or the thread's next fault would kill the
   // process. An empty mask for the same reason.
   action.sa_flags = SA_SIGINFO | SA_NODEFER;
   sigemptyset(&action.sa_mask);
   for (const int signal : kSignals)
   {
      sigaction(signal, &action, &g_previous[signal]);
   }
}

} // namespace

std::uint32_t FaultCodeFromSignal(int signal, int siCode) noexcept
{
   switch (signal)
   {
   case SIGSEGV:
      return kFaultAccessViolation;
   case SIGBUS:
      return siCode == BUS_ADRALN ? kFaultDatatypeMisalignment : kFaultInPageError;
   case SIGILL:
      return (siCode == ILL_PRVOPC || siCode == ILL_PRVREG) ? kFaultPrivilegedInstruction
                                                            : kFaultIllegalInstruction;
   case SIGFPE:
      switch (siCode)
      {
      case FPE_INTDIV:
         return kFaultIntDivideByZero;
      case FPE_INTOVF:
         return kFaultIntOverflow;
      case FPE_FLTDIV:
         return kFaultFloatDivideByZero;
      case FPE_FLTOVF:
         return kFaultFloatOverflow;
      case FPE_FLTUND:
         return kFaultFloatUnderflow;
      case FPE_FLTRES:
         return kFaultFloatInexactResult;
      case FPE_FLTSUB:
         return kFaultArrayBoundsExceeded;
      default:
         return kFaultFloatInvalidOperation;
      }
   default:
      return 0;
   }
}

FaultHandler SetThreadFaultHandler(FaultHandler handler) noexcept
{
   if (handler != nullptr)
   {
      std::call_once(g_installed, InstallSignalHandlers);
   }
   const FaultHandler previous = t_handler;
   t_handler = handler;
   return previous;
}

} // namespace Velmora::Platform
