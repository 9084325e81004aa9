// line-count: a TLS request/response service of text lines. Every line the
// client sends is answered with one line: its number on the connection, its
// words and its bytes ("3 words=2 bytes=11"). A line longer than 4096 bytes
// is answered with "error: line too long" and the connection ends.
//
//   line-count [PORT]   (default 0: any free port, printed as "port N")
//
// Reads ./server.pem as framed-echo does; SIGHUP reloads it, SIGTERM or
// SIGINT stop the service once every connection has been given back.

#include <Service/Failure.h>
#include <Service/Service.h>
#include <Service/ServiceHost.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using namespace Velmora;

// A line may arrive in pieces: the part before its end waits here.
struct Lines
{
   std::string partial;
   std::uint64_t count = 0;
   bool ended = false;
};

class CLineCount : public Service::TService<Lines>
{
public:
   void OnData(const Connection& connection, const Service::CBytes& bytes) override
   {
      Lines& lines = connection.GetState();
      for (const char c : lines.ended ? std::string_view() : bytes.View())
      {
         if (c != '\n')
         {
            lines.partial += c;
            if (lines.partial.size() > kMaxLine)
            {
               connection.Write("error: line too long\n");
               connection.Close();
               lines.ended = true;
               return;
            }
            continue;
         }
         std::istringstream words(lines.partial);
         std::uint64_t count = 0;
         for (std::string word; words >> word;)
         {
            ++count;
         }
         connection.Write(std::to_string(++lines.count) + " words=" + std::to_string(count) +
                          " bytes=" + std::to_string(lines.partial.size()) + "\n");
         lines.partial.clear();
      }
   }

private:
   static constexpr std::size_t kMaxLine = 4096;
};

int main(int argc, char** argv)
{
   try
   {
      Service::ServiceSettings settings;
      settings.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);

      CLineCount service;
      Service::CServiceHost host(service, settings);
      std::printf("port %u\n", static_cast<unsigned>(host.Start()));
      std::fflush(stdout);
      return host.Run();
   }
   catch (...)
   {
      std::fprintf(stderr, "line-count: %s\n", Service::DescribeCurrentException().c_str());
   }
   return 1;
}
