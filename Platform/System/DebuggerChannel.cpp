#include <Platform/System/DebuggerChannel.h>

#include <Platform/Files/FileDescriptor.h>
#include <Platform/Sync/Futex.h>

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace Velmora::Platform
{

namespace
{

constexpr std::int64_t kRecheckInterval = 1'000'000'000;

struct Channel
{
   std::mutex lock;
   DebuggerCapture* capture = nullptr;
   bool attached = false;
   std::int64_t checkedAt = 0;
   bool checked = false;
};

Channel& TheChannel()
{
   // Never destroyed: threads may trace while the process exits.
   static Channel* channel = new Channel;
   return *channel;
}

bool ReadTracerPid()
{
   const FileDescriptor fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
   if (!fd)
   {
      return false;
   }
   char buffer[4096];
   std::size_t length = 0;
   for (;;)
   {
      const ssize_t got = read(fd.get(), buffer + length, sizeof(buffer) - 1 - length);
      if (got <= 0)
      {
         break;
      }
      length += static_cast<std::size_t>(got);
      if (length == sizeof(buffer) - 1)
      {
         break;
      }
   }
   buffer[length] = '\0';
   const char* line = std::strstr(buffer, "TracerPid:");
   if (line == nullptr)
   {
      return false;
   }
   line += std::strlen("TracerPid:");
   while (*line == ' ' || *line == '\t')
   {
      ++line;
   }
   return *line != '0' && *line >= '1' && *line <= '9';
}

bool AttachedLocked(Channel& channel)
{
   const std::int64_t now = Futex::Now();
   if (!channel.checked || now - channel.checkedAt >= kRecheckInterval)
   {
      channel.attached = ReadTracerPid();
      channel.checkedAt = now;
      channel.checked = true;
   }
   return channel.attached;
}

} // namespace

void WriteToDebugger(std::string_view text)
{
   Channel& channel = TheChannel();
   std::lock_guard<std::mutex> lock(channel.lock);
   if (channel.capture != nullptr)
   {
      channel.capture->Append(text);
   }
   if (AttachedLocked(channel))
   {
      std::size_t written = 0;
      while (written < text.size())
      {
         const ssize_t done = write(STDERR_FILENO, text.data() + written, text.size() - written);
         if (done <= 0)
         {
            break; // the channel never fails its caller
         }
         written += static_cast<std::size_t>(done);
      }
   }
}

bool IsDebuggerAttached()
{
   Channel& channel = TheChannel();
   std::lock_guard<std::mutex> lock(channel.lock);
   return AttachedLocked(channel);
}

DebuggerCapture::DebuggerCapture()
{
   Channel& channel = TheChannel();
   std::lock_guard<std::mutex> lock(channel.lock);
   m_previous = channel.capture;
   channel.capture = this;
}

DebuggerCapture::~DebuggerCapture()
{
   Channel& channel = TheChannel();
   std::lock_guard<std::mutex> lock(channel.lock);
   channel.capture = m_previous;
}

std::string DebuggerCapture::Text() const
{
   Channel& channel = TheChannel();
   std::lock_guard<std::mutex> lock(channel.lock);
   return m_text;
}

void DebuggerCapture::Append(std::string_view text)
{
   m_text.append(text);
}

} // namespace Velmora::Platform
