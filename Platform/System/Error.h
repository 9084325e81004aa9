#pragma once

// The thread's last error and the error numbers of this system.
//
// A failed system call leaves errno as the thread's last error; wrappers above
// this layer carry it as a 32-bit unsigned error number. Socket operations
// report Winsock-numbered errors (the higher layers test them by number), which
// WinsockErrorFromErrno derives from errno. ErrorText gives the text of any of
// these numbers.

#include <cstdint>
#include <string>

namespace Velmora::Platform
{

// Any thread: the calling thread's last error (its errno).
std::uint32_t GetLastError() noexcept;

// Any thread: sets the calling thread's last error (its errno).
void SetLastError(std::uint32_t error) noexcept;

// Wait results and the wait-related error numbers.
inline constexpr std::uint32_t kWAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t kWAIT_TIMEOUT = 258;
inline constexpr std::uint32_t kWAIT_FAILED = 0xFFFFFFFF;

// Win32-numbered errors that the socket family uses besides the WSAE ones.
// (Numbers below 4096 are errno values here, so the small Win32 numbers of that
// family are not used: their errno counterparts stand for themselves.)
inline constexpr std::uint32_t kWSA_OPERATION_ABORTED = 995;
inline constexpr std::uint32_t kWSA_IO_INCOMPLETE = 996;
inline constexpr std::uint32_t kWSA_IO_PENDING = 997;

// The Winsock family.
inline constexpr std::uint32_t kWSAEINTR = 10004;
inline constexpr std::uint32_t kWSAEBADF = 10009;
inline constexpr std::uint32_t kWSAEACCES = 10013;
inline constexpr std::uint32_t kWSAEFAULT = 10014;
inline constexpr std::uint32_t kWSAEINVAL = 10022;
inline constexpr std::uint32_t kWSAEMFILE = 10024;
inline constexpr std::uint32_t kWSAEWOULDBLOCK = 10035;
inline constexpr std::uint32_t kWSAEINPROGRESS = 10036;
inline constexpr std::uint32_t kWSAEALREADY = 10037;
inline constexpr std::uint32_t kWSAENOTSOCK = 10038;
inline constexpr std::uint32_t kWSAEDESTADDRREQ = 10039;
inline constexpr std::uint32_t kWSAEMSGSIZE = 10040;
inline constexpr std::uint32_t kWSAEPROTOTYPE = 10041;
inline constexpr std::uint32_t kWSAENOPROTOOPT = 10042;
inline constexpr std::uint32_t kWSAEPROTONOSUPPORT = 10043;
inline constexpr std::uint32_t kWSAESOCKTNOSUPPORT = 10044;
inline constexpr std::uint32_t kWSAEOPNOTSUPP = 10045;
inline constexpr std::uint32_t kWSAEPFNOSUPPORT = 10046;
inline constexpr std::uint32_t kWSAEAFNOSUPPORT = 10047;
inline constexpr std::uint32_t kWSAEADDRINUSE = 10048;
inline constexpr std::uint32_t kWSAEADDRNOTAVAIL = 10049;
inline constexpr std::uint32_t kWSAENETDOWN = 10050;
inline constexpr std::uint32_t kWSAENETUNREACH = 10051;
inline constexpr std::uint32_t kWSAENETRESET = 10052;
inline constexpr std::uint32_t kWSAECONNABORTED = 10053;
inline constexpr std::uint32_t kWSAECONNRESET = 10054;
inline constexpr std::uint32_t kWSAENOBUFS = 10055;
inline constexpr std::uint32_t kWSAEISCONN = 10056;
inline constexpr std::uint32_t kWSAENOTCONN = 10057;
inline constexpr std::uint32_t kWSAESHUTDOWN = 10058;
inline constexpr std::uint32_t kWSAETOOMANYREFS = 10059;
inline constexpr std::uint32_t kWSAETIMEDOUT = 10060;
inline constexpr std::uint32_t kWSAECONNREFUSED = 10061;
inline constexpr std::uint32_t kWSAELOOP = 10062;
inline constexpr std::uint32_t kWSAENAMETOOLONG = 10063;
inline constexpr std::uint32_t kWSAEHOSTDOWN = 10064;
inline constexpr std::uint32_t kWSAEHOSTUNREACH = 10065;
inline constexpr std::uint32_t kWSAENOTEMPTY = 10066;
inline constexpr std::uint32_t kWSAEUSERS = 10068;
inline constexpr std::uint32_t kWSAEDQUOT = 10069;
inline constexpr std::uint32_t kWSAESTALE = 10070;
inline constexpr std::uint32_t kWSAEREMOTE = 10071;
inline constexpr std::uint32_t kWSASYSNOTREADY = 10091;
inline constexpr std::uint32_t kWSAVERNOTSUPPORTED = 10092;
inline constexpr std::uint32_t kWSANOTINITIALISED = 10093;
inline constexpr std::uint32_t kWSAEDISCON = 10101;
inline constexpr std::uint32_t kWSAHOST_NOT_FOUND = 11001;
inline constexpr std::uint32_t kWSATRY_AGAIN = 11002;
inline constexpr std::uint32_t kWSANO_RECOVERY = 11003;
inline constexpr std::uint32_t kWSANO_DATA = 11004;

// Any thread: the Winsock number that stands for an errno value of a socket
// call (ECONNRESET -> kWSAECONNRESET, EAGAIN -> kWSAEWOULDBLOCK, EPIPE ->
// kWSAESHUTDOWN, EBADF -> kWSAENOTSOCK, ECANCELED -> kWSA_OPERATION_ABORTED,
// ENOMEM -> kWSAENOBUFS, ...). An errno without a Winsock counterpart is
// returned unchanged; 0 stays 0.
std::uint32_t WinsockErrorFromErrno(int error) noexcept;

// Any thread: the errno value that a Winsock or Win32 number of this file
// stands for (kWAIT_TIMEOUT -> ETIME, kWSA_IO_PENDING -> EINPROGRESS); any other
// number is returned unchanged.
int ErrnoFromError(std::uint32_t error) noexcept;

// Any thread: the text of an error number: the strerror text of errno values,
// and of the errno that a Winsock or Win32 number stands for; "Unknown error N"
// for numbers that stand for nothing. Never empty.
std::wstring ErrorText(std::uint32_t error);

} // namespace Velmora::Platform
