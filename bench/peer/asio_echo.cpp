// asio-echo: the yardstick TLS echo for the side-by-side benchmark, written
// the way an Asio program usually is: one io_context per thread, each with
// its own SO_REUSEPORT listener (the kernel spreads the connections), and
// per connection a TLS handshake, then one async read and one async write
// of what was read, for ever. It shares no code with the framework.
//
// The first listener binds the port given (0: a free one) and every other
// listener binds the same one; it is printed as "port N". SIGINT/SIGTERM
// stop every loop and the program exits 0.

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

class Session : public std::enable_shared_from_this<Session>
{
public:
   Session(tcp::socket socket, asio::ssl::context& context, std::size_t bufferSize)
       : m_stream(std::move(socket), context), m_buffer(bufferSize)
   {
   }

   void Start()
   {
      m_stream.async_handshake(asio::ssl::stream_base::server,
                               [self = shared_from_this()](const asio::error_code& error)
                               {
                                  if (!error)
                                  {
                                     self->Read();
                                  }
                               });
   }

private:
   void Read()
   {
      m_stream.async_read_some(
          asio::buffer(m_buffer),
          [self = shared_from_this()](const asio::error_code& error, std::size_t length)
          {
             if (!error)
             {
                self->Write(length);
             }
          });
   }

   void Write(std::size_t length)
   {
      asio::async_write(m_stream, asio::buffer(m_buffer.data(), length),
                        [self = shared_from_this()](const asio::error_code& error, std::size_t)
                        {
                           if (!error)
                           {
                              self->Read();
                           }
                        });
   }

   TlsStream m_stream;
   std::vector<char> m_buffer;
};

// One thread's loop: its listener accepts into its own io_context, so a
// connection never changes threads.
class Loop
{
public:
   Loop(asio::ssl::context& context, const tcp::endpoint& endpoint, std::size_t bufferSize)
       : m_context(context), m_acceptor(m_io), m_bufferSize(bufferSize)
   {
      m_acceptor.open(endpoint.protocol());
      m_acceptor.set_option(tcp::acceptor::reuse_address(true));
      const int one = 1;
      ::setsockopt(m_acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      m_acceptor.bind(endpoint);
      m_acceptor.listen(1024);
   }

   unsigned short Port() const { return m_acceptor.local_endpoint().port(); }
   asio::io_context& Io() { return m_io; }

   void Run()
   {
      Accept();
      m_io.run();
   }

private:
   void Accept()
   {
      m_acceptor.async_accept(
          [this](const asio::error_code& error, tcp::socket socket)
          {
             if (error == asio::error::operation_aborted)
             {
                return;
             }
             if (!error)
             {
                socket.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(socket), m_context, m_bufferSize)->Start();
             }
             Accept();
          });
   }

   asio::io_context m_io{1}; // one thread runs it: no locking inside
   asio::ssl::context& m_context;
   tcp::acceptor m_acceptor;
   std::size_t m_bufferSize;
};

std::string PassPhrase()
{
   const char* fromEnvironment = std::getenv("KELVANE_PASS_PHRASE");
   return fromEnvironment != nullptr ? fromEnvironment : "mossgate";
}

int Run(int argc, char** argv)
{
   unsigned short port = 5201;
   std::string address = "127.0.0.1";
   unsigned threads = std::thread::hardware_concurrency();
   std::size_t bufferSize = 16384;
   std::string certificate = "server.pem";
   std::string key;
   CLI::App app{"asio-echo: TLS echo on standalone Asio (benchmark yardstick)"};
   app.add_option("--port", port, "port to listen on (0: any free port)")->capture_default_str();
   app.add_option("--address", address, "address to listen on")->capture_default_str();
   app.add_option("--threads", threads, "threads, each with its io_context and listener")
       ->check(CLI::Range(1U, 1024U))
       ->capture_default_str();
   app.add_option("--buffer-size", bufferSize, "bytes read at most per read")
       ->check(CLI::Range(std::size_t{256}, std::size_t{1} << 20))
       ->capture_default_str();
   app.add_option("--cert", certificate, "PEM certificate chain (and the key, unless --key)")
       ->capture_default_str();
   app.add_option("--key", key,
                  "PEM private key, pass phrase $KELVANE_PASS_PHRASE or mossgate "
                  "(default: the --cert file)");
   CLI11_PARSE(app, argc, argv);

   asio::ssl::context context(asio::ssl::context::tls_server);
   context.set_password_callback([](std::size_t, asio::ssl::context::password_purpose)
                                 { return PassPhrase(); });
   context.use_certificate_chain_file(certificate);
   context.use_private_key_file(key.empty() ? certificate : key, asio::ssl::context::pem);

   std::vector<std::unique_ptr<Loop>> loops;
   tcp::endpoint endpoint(asio::ip::make_address(address), port);
   for (unsigned t = 0; t < threads; ++t)
   {
      loops.push_back(std::make_unique<Loop>(context, endpoint, bufferSize));
      endpoint.port(loops.front()->Port());
   }

   // The signals arrive on the first loop, which stops every loop.
   asio::signal_set signals(loops.front()->Io(), SIGINT, SIGTERM);
   signals.async_wait(
       [&loops](const asio::error_code& error, int)
       {
          if (!error)
          {
             for (auto& loop : loops)
             {
                loop->Io().stop();
             }
          }
       });

   std::printf("port %u\n", static_cast<unsigned>(endpoint.port()));
   std::fflush(stdout);
   std::vector<std::thread> pool;
   for (auto& loop : loops)
   {
      pool.emplace_back([&loop] { loop->Run(); });
   }
   for (auto& thread : pool)
   {
      thread.join();
   }
   return 0;
}

} // namespace

int main(int argc, char** argv)
{
   try
   {
      return Run(argc, argv);
   }
   catch (const std::exception& e)
   {
      std::fprintf(stderr, "asio-echo: %s\n", e.what());
   }
   return 1;
}
