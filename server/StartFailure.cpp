#include <server/StartFailure.h>

#include <server/ServerContext.h>

#include <Platform/System/Error.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <openssl/err.h>
#include <openssl/pkcs12err.h>
#include <openssl/ssl.h>

#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace Velmora::Kelvane
{

namespace
{

constexpr const char* kServerFile = "./server.pem";
constexpr const char* kRootFile = "./root.pem";

struct QueuedError
{
   unsigned long code = 0;
   std::string function;
   std::string data;
};

std::vector<QueuedError> TakeErrorQueue()
{
   std::vector<QueuedError> errors;
   const char* function = nullptr;
   const char* data = nullptr;
   int flags = 0;
   // Bounded: the queue holds at most a few dozen entries.
   for (int i = 0; i < 64; ++i)
   {
      const unsigned long code = ERR_get_error_all(nullptr, nullptr, &function, &data, &flags);
      if (code == 0)
      {
         break;
      }
      QueuedError error;
      error.code = code;
      error.function = function != nullptr ? function : "";
      error.data = (data != nullptr && (flags & ERR_TXT_STRING) != 0) ? data : "";
      errors.push_back(std::move(error));
   }
   return errors;
}

bool Contains(std::string_view text, std::string_view part)
{
   return text.find(part) != std::string_view::npos;
}

// "calling fopen(./root.pem, r)" names the file that could not be opened.
std::string OpenedFile(const QueuedError& error)
{
   const std::size_t start = error.data.find("fopen(");
   if (start == std::string::npos)
   {
      return std::string();
   }
   const std::size_t end = error.data.find(',', start);
   return error.data.substr(start + 6, end == std::string::npos ? end : end - start - 6);
}

std::string Reason(unsigned long code)
{
   if (ERR_SYSTEM_ERROR(code))
   {
      // The system library's reason is the errno of the failed call.
      return Win32::ToNarrowString(
          Win32::GetLastErrorMessage(static_cast<std::uint32_t>(ERR_GET_REASON(code))));
   }
   const char* reason = ERR_reason_error_string(code);
   return reason != nullptr ? reason : "error " + std::to_string(code);
}

// A wrong pass phrase usually fails the cipher's padding check ("bad
// decrypt"), but about one wrong phrase in 250 passes it by chance and yields
// bytes that do not decode as a key: PKCS#12's "decode error".
bool DecryptedKeyDidNotDecode(const std::vector<QueuedError>& errors)
{
   for (const QueuedError& error : errors)
   {
      if (ERR_GET_LIB(error.code) == ERR_LIB_PKCS12 &&
          ERR_GET_REASON(error.code) == PKCS12_R_DECODE_ERROR)
      {
         return true;
      }
   }
   return false;
}

// OpenSSL opens the files with a blocking fopen: a pipe in the place of one
// would keep the start (with the termination signals still blocked) or a
// reload (and with it the control loop) waiting for a writer. Whatever else
// stands there OpenSSL reports itself.
void RefuseFilesThatWouldWait(std::string& failure)
{
   for (const char* file : {kServerFile, kRootFile})
   {
      struct stat info = {};
      if (::stat(file, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
      {
         failure = std::string(file) + " is not a regular file - put the PEM file itself there";
         throw "TODO";
      }
   }
}

} // namespace

SSL_CTX* CreateServerContextDescribingFailure(std::string& failure)
{
   RefuseFilesThatWouldWait(failure);
   // Whatever an earlier step left in the queue is no reason of this one.
   ERR_clear_error();
   try
   {
      return CreateServerContext();
   }
   catch (...)
   {
      failure = DescribeContextFailure();
      throw;
   }
}

std::string DescribeContextFailure()
{
   const std::vector<QueuedError> errors = TakeErrorQueue();
   if (errors.empty())
   {
      return "the TLS context could not be built (no OpenSSL reason given)";
   }

   // The earliest entry is the cause; later ones are the callers' reports.
   const QueuedError& cause = errors.front();
   // A key that decrypted to something that is no key was decrypted with the
   // wrong phrase, whatever the decoders reported first.
   const std::string reason =
       DecryptedKeyDidNotDecode(errors) ? std::string("bad decrypt") : Reason(cause.code);
   std::string file;
   bool keyProblem = false;
   for (const QueuedError& error : errors)
   {
      if (file.empty())
      {
         file = OpenedFile(error);
      }
      if (Contains(error.function, "PrivateKey") || Contains(error.function, "check_private_key"))
      {
         keyProblem = true;
      }
   }
   const bool badPassPhrase = Contains(reason, "bad decrypt") || Contains(reason, "bad password") ||
                              Contains(reason, "maybe wrong password");
   const bool mismatch = Contains(reason, "key values mismatch");
   keyProblem = keyProblem || badPassPhrase || mismatch;

   if (file.empty())
   {
      bool roots = false;
      for (const QueuedError& error : errors)
      {
         roots = roots || Contains(error.function, "load_verify") ||
                 Contains(error.function, "X509_load_cert") || Contains(error.function, "by_file");
      }
      file = (roots && !keyProblem) ? kRootFile : kServerFile;
   }

   std::string advice;
   if (!OpenedFile(cause).empty() || ERR_SYSTEM_ERROR(cause.code))
   {
      advice = file == kRootFile ? "put the trusted root certificates there"
                                 : "put the server's certificate, then its key, there";
      advice += " (kelvane reads them from its current directory; tools/make-demo-certs DIR "
                "makes a demonstration set)";
   }
   else if (badPassPhrase)
   {
      advice = "the key's pass phrase is wrong: give the right one with --pass-phrase-file or "
               "$KELVANE_PASS_PHRASE";
   }
   else if (mismatch)
   {
      advice = "the key in it does not belong to its certificate: put the matching pair there";
   }
   else
   {
      advice = file == kRootFile ? "it must hold PEM root certificates"
                                 : "it must hold the PEM certificate, then its PEM key";
   }
   return file + ": " + reason + " - " + advice;
}

std::string DescribeListenFailure(std::uint16_t port, const Win32::CException& e)
{
   std::string reason = Win32::ToNarrowString(Win32::TrimTrailing(e.Message(), L'\n'));
   const auto* win32 = dynamic_cast<const Win32::CWin32Exception*>(&e);
   if (win32 != nullptr && win32->GetError() == Platform::kWSAEADDRINUSE)
   {
      return "port " + std::to_string(port) + " is already in use (" + reason +
             ") - stop the program that holds it or choose other ports with --ports";
   }
   return "cannot listen on port " + std::to_string(port) + ": " +
          Win32::ToNarrowString(e.Where()) + " - " + reason;
}

std::string DescribeOtherFailure(const std::string& traced)
{
   return traced + " (the trace has the details)";
}

std::string FailureLine(bool started, const std::string& what)
{
   return std::string(started ? "kelvane: stopped after a failure: " : "kelvane: cannot start: ") +
          what + "\n";
}

} // namespace Velmora::Kelvane
