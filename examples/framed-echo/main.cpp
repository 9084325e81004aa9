// framed-echo: a TLS service of length-prefixed messages (a 4-byte
// big-endian length, then that many bytes) that sends every message back.
//
//   framed-echo [PORT]   (default 0: any free port, printed as "port N")
//
// Reads ./server.pem (the certificate chain and its key, unlocked with
// $VELMORA_PASS_PHRASE or "mossgate"); SIGHUP reloads it, SIGTERM or SIGINT
// stop the service once every connection has been given back.

#include <Service/Failure.h>
#include <Service/Framing.h>
#include <Service/ServiceHost.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Velmora;

// What the service keeps for each connection.
struct Echoes
{
   std::uint64_t messages = 0;
};

class CFramedEcho : public Service::TFramedService<Echoes>
{
public:
   // Each message goes back in the same framing.
   void OnMessage(const Connection& connection, const Service::CBytes& payload) override
   {
      ++connection.GetState().messages;
      Send(connection, payload.View());
   }

   // A header announcing more than the maximum: a last word, then the end.
   void OnRefused(const Connection& connection, std::uint64_t length) override
   {
      std::printf("refused a message of %llu bytes\n", static_cast<unsigned long long>(length));
      Send(connection, "too long");
      connection.Close();
   }

   void OnClosed(Echoes& echoes) override
   {
      std::printf("a connection closed after %llu messages\n",
                  static_cast<unsigned long long>(echoes.messages));
   }
};

int main(int argc, char** argv)
{
   try
   {
      Service::ServiceSettings settings;
      settings.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
      settings.tls.certificateFile = "server.pem";

      CFramedEcho service;
      Service::CServiceHost host(service, settings);
      std::printf("port %u\n", static_cast<unsigned>(host.Start()));
      std::fflush(stdout);
      return host.Run();
   }
   catch (...)
   {
      std::fprintf(stderr, "framed-echo: %s\n", Service::DescribeCurrentException().c_str());
   }
   return 1;
}
