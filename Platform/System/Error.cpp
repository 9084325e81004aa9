#include <Platform/System/Error.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Velmora::Platform
{

namespace
{

struct Mapping
{
   int error;
   std::uint32_t winsock;
};

// errno -> Winsock, in the order of the Winsock numbers. Where several errno
// values stand for one Winsock number, the first one listed is the one whose
// text that number gets.
constexpr Mapping kMappings[] = {
    {ECANCELED, kWSA_OPERATION_ABORTED},
    {EINPROGRESS, kWSA_IO_PENDING},
    {ETIME, kWAIT_TIMEOUT},
    {EINTR, kWSAEINTR},
    {EACCES, kWSAEACCES},
    {EPERM, kWSAEACCES},
    {EFAULT, kWSAEFAULT},
    {EINVAL, kWSAEINVAL},
    {EMFILE, kWSAEMFILE},
    {ENFILE, kWSAEMFILE},
    {EAGAIN, kWSAEWOULDBLOCK},
    {EALREADY, kWSAEALREADY},
    // A closed descriptor: Winsock reports a handle that is no socket.
    {ENOTSOCK, kWSAENOTSOCK},
    {EBADF, kWSAENOTSOCK},
    {EDESTADDRREQ, kWSAEDESTADDRREQ},
    {EMSGSIZE, kWSAEMSGSIZE},
    {EPROTOTYPE, kWSAEPROTOTYPE},
    {ENOPROTOOPT, kWSAENOPROTOOPT},
    {EPROTONOSUPPORT, kWSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, kWSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, kWSAEOPNOTSUPP},
    {EPFNOSUPPORT, kWSAEPFNOSUPPORT},
    {EAFNOSUPPORT, kWSAEAFNOSUPPORT},
    {EADDRINUSE, kWSAEADDRINUSE},
    {EADDRNOTAVAIL, kWSAEADDRNOTAVAIL},
    {ENETDOWN, kWSAENETDOWN},
    {ENETUNREACH, kWSAENETUNREACH},
    {ENETRESET, kWSAENETRESET},
    {ECONNABORTED, kWSAECONNABORTED},
    {ECONNRESET, kWSAECONNRESET},
    {ENOBUFS, kWSAENOBUFS},
    {ENOMEM, kWSAENOBUFS},
    {EISCONN, kWSAEISCONN},
    {ENOTCONN, kWSAENOTCONN},
    // Linux reports EPIPE for a send after this end shut down (and after the
    // peer's reset has been reported once): this end can no longer send.
    {ESHUTDOWN, kWSAESHUTDOWN},
    {EPIPE, kWSAESHUTDOWN},
    {ETOOMANYREFS, kWSAETOOMANYREFS},
    {ETIMEDOUT, kWSAETIMEDOUT},
    {ECONNREFUSED, kWSAECONNREFUSED},
    {ELOOP, kWSAELOOP},
    {ENAMETOOLONG, kWSAENAMETOOLONG},
    {EHOSTDOWN, kWSAEHOSTDOWN},
    {EHOSTUNREACH, kWSAEHOSTUNREACH},
    {ENOTEMPTY, kWSAENOTEMPTY},
    {EUSERS, kWSAEUSERS},
    {EDQUOT, kWSAEDQUOT},
    {ESTALE, kWSAESTALE},
    {EREMOTE, kWSAEREMOTE},
};

} // namespace

std::uint32_t GetLastError() noexcept
{
   return static_cast<std::uint32_t>(errno);
}

void SetLastError(std::uint32_t error) noexcept
{
   errno = static_cast<int>(error);
}

std::uint32_t WinsockErrorFromErrno(int error) noexcept
{
   for (const Mapping& mapping : kMappings)
   {
      if (mapping.error == error)
      {
         return mapping.winsock;
      }
   }
   return static_cast<std::uint32_t>(error);
}

int ErrnoFromError(std::uint32_t error) noexcept
{
   for (const Mapping& mapping : kMappings)
   {
      if (mapping.winsock == error)
      {
         return mapping.error;
      }
   }
   return static_cast<int>(error);
}

std::wstring ErrorText(std::uint32_t error)
{
   const int number = ErrnoFromError(error);
   // strerrordesc_np knows nothing of locales and never fails: null for an
   // unknown number, so there is no second lookup to fall back on.
   const char* text = number >= 0 ? strerrordesc_np(number) : nullptr;
   std::string narrow = text ? text : "Unknown error " + std::to_string(error);
   // The system texts are ASCII.
   return std::wstring(narrow.begin(), narrow.end());
}

} // namespace Velmora::Platform
