/*
 * Serves a text from a source function over a local socket, and holds the client side that asks
 * for it. Start opens the listener on the calling thread, then one thread runs Serve, answering
 * callers in turn until Stop wakes it. QueryStats connects, checks whose server it has reached and
 * reads the text to its end. Both sides turn error numbers into sentences for a person.
 */
#include <server/StatsEndpoint.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace Velmora::Kelvane
{

namespace
{

// A caller that does not read is given up after this long, so that it
// cannot hold the endpoint's only thread.
constexpr int kIoTimeoutMs = 2000;

std::string ErrorText(std::uint32_t error)
{
   return std::error_code(static_cast<int>(error), std::generic_category()).message();
}

// Why Start could not serve `path`, in the words of the step that failed.
std::string ListenFailure(const std::string& path, Platform::LocalListenStep step,
                          std::uint32_t error)
{
   const std::string directory = path.substr(0, path.rfind('/'));
   using Step = Platform::LocalListenStep;
   switch (step)
   {
   case Step::MakeDirectory:
      return "cannot make " + directory + ": " + ErrorText(error);
   case Step::ExamineDirectory:
      return "cannot examine " + directory + ": " + ErrorText(error);
   case Step::DirectoryNotPrivate:
      // Looks at the directory again to say what is wrong with it; if nothing is found this time,
      // the general sentence below stands in.
      if (const std::string problem = Platform::DescribeUnprivateDirectory(directory);
          !problem.empty())
      {
         return problem;
      }
      return directory + " is not a directory of this user's alone (mode 0700)";
   case Step::PathTooLong:
      return "the socket path " + path + " is too long";
   case Step::MakeSocket:
      return "cannot make a socket: " + ErrorText(error);
   case Step::AlreadyServed:
      return path + " is served by another running server";
   case Step::Bind:
      return "cannot bind " + path + ": " + ErrorText(error);
   case Step::None:
   case Step::Listen:
      break;
   }
   return "cannot serve " + path + ": " + ErrorText(error);
}

} // namespace

std::string StatsDirectory()
{
   return Platform::UserRuntimeDirectory("velmora");
}

std::string StatsSocketPath(const std::string& instance)
{
   return StatsDirectory() +
          (instance.empty() ? "/kelvane.sock" : "/kelvane-" + instance + ".sock");
}

CStatsEndpoint::CStatsEndpoint(std::string path, Source source)
    : m_path(std::move(path)), m_source(std::move(source))
{
}

CStatsEndpoint::~CStatsEndpoint()
{
   Stop();
}

std::string CStatsEndpoint::Start()
{
   Platform::LocalListenStep failed = Platform::LocalListenStep::None;
   // Opened before the thread exists, so a failure goes back to the caller as text and leaves no
   // thread to join; an empty string means success.
   if (const std::uint32_t error = m_listener.Open(m_path, failed); error != 0)
   {
      return ListenFailure(m_path, failed, error);
   }
   // The thread works on this object through `this`, so the object must stay in place until Stop
   // has joined it.
   m_thread = std::thread([this] { Serve(); });
   return std::string();
}

void CStatsEndpoint::Stop()
{
   if (m_thread.joinable())
   {
      // The order matters: the wake lets Serve leave Accept, the join waits for an answer still
      // being written, and only then is the listener closed, when no thread uses it. A second Stop
      // finds nothing to join.
      m_listener.Wake();
      m_thread.join();
   }
   m_listener.Close();
}

void CStatsEndpoint::Serve()
{
   for (;;)
   {
      Platform::FileDescriptor caller;
      const std::uint32_t error = m_listener.Accept(-1, caller);
      if (error == ECANCELED || error == EBADF)
      {
         return;
      }
      // A caller of another user, or one that went away, is not answered.
      if (error == 0)
      {
         // The source runs on this thread, so whatever it reads must bear being read beside the
         // program's other threads. A failed write is dropped and the next caller gets its turn.
         Platform::WriteText(caller, m_source(), kIoTimeoutMs);
      }
   }
}

StatsQueryResult QueryStats(const std::string& path, std::string& text, std::string& error)
{
   Platform::FileDescriptor server;
   if (const std::uint32_t failure = Platform::ConnectLocal(path, server); failure != 0)
   {
      if (failure == ENAMETOOLONG)
      {
         error = "the socket path " + path + " is too long";
         return StatsQueryResult::Failed;
      }
      // A server of this user cannot serve in a directory that is not its
      // user's alone, so "no server" would be no answer there.
      if (const std::string problem =
              Platform::DescribeUnprivateDirectory(path.substr(0, path.rfind('/')));
          !problem.empty())
      {
         error = problem + ": no server of this user can serve there";
         return StatsQueryResult::Failed;
      }
      error = path + ": " + ErrorText(failure);
      // No socket file, or one that nobody listens on any more, means that no server runs; other
      // errors leave that open and count as failures.
      return failure == ENOENT || failure == ECONNREFUSED ? StatsQueryResult::NoServer
                                                          : StatsQueryResult::Failed;
   }
   // Checked before anything is read, so `text` keeps its old content when the server is another
   // user's.
   if (!Platform::PeerIsThisUser(server))
   {
      error = path + " is served by another user";
      return StatsQueryResult::Failed;
   }
   text.clear();
   if (const std::uint32_t failure = Platform::ReadToEnd(server, text, kIoTimeoutMs); failure != 0)
   {
      error = "reading " + path + ": " + ErrorText(failure);
      return StatsQueryResult::Failed;
   }
   return StatsQueryResult::Answered;
}

} // namespace Velmora::Kelvane
