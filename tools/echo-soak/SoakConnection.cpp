/*
 * Gives a non-blocking socket, plain or TLS, blocking calls with a deadline. Connect decides the
 * kind: with a context it makes m_ssl, and the later methods branch on whether that is null. Each
 * operation tries first and waits in poll only when the socket or OpenSSL cannot go on, then tries
 * again until it succeeds, fails or runs out of time. Results come back as an Io value, with the
 * detail of a failure in m_errorText. Connect comes first, then Handshake, then reading and
 * writing.
 */
#include "SoakConnection.h"

#include "SoakOptions.h"

#include <OpenSSL/CertificateExtensions.h>

#include <openssl/err.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace
{

// Empties the thread's OpenSSL error queue into one text, parted by "; ". Emptying it matters,
// since SSL_get_error would otherwise blame old errors on the next call.
std::string TakeSslErrors()
{
   std::string text;
   while (const unsigned long code = ERR_get_error())
   {
      char line[256] = "";
      ERR_error_string_n(code, line, sizeof line);
      if (!text.empty())
      {
         text += "; ";
      }
      text += line;
   }
   return text;
}

// OpenSSL takes the returned length as the length of the phrase, so no terminating zero is
// written. The copy is limited to the buffer's size.
int PassPhraseCallback(char* buffer, int size, int /*rwflag*/, void* /*userdata*/)
{
   const std::string phrase = ClientKeyPassPhrase();
   const int length = std::min(size, static_cast<int>(phrase.size()));
   std::copy_n(phrase.data(), length, buffer);
   return length;
}

} // namespace

const char* IoName(Io io)
{
   switch (io)
   {
   case Io::Ok:
      return "ok";
   case Io::Closed:
      return "closed";
   case Io::Reset:
      return "reset";
   case Io::TlsError:
      return "tls-error";
   case Io::Timeout:
      return "timeout";
   case Io::Failed:
      return "failed";
   }
   return "?";
}

// The caller owns the result and releases it with SSL_CTX_free. It is not null, as a failure here
// ends the process with code 2. An empty certificateFile means a client without a certificate.
SSL_CTX* CreateSoakContext(const std::string& caFile, const std::string& certificateFile)
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   if (context == nullptr)
   {
      std::fprintf(stderr, "echo-soak: SSL_CTX_new: %s\n", TakeSslErrors().c_str());
      std::exit(2); // NOLINT(concurrency-mt-unsafe): set-up, before any thread starts
   }
   // Partial writes never happen in this blocking style; a retried write may
   // come from a buffer that has moved.
   SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   // A peer that closes without close_notify reads as an end of stream.
   SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
   if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
   {
      std::fprintf(stderr, "echo-soak: cannot read roots from %s: %s\n", caFile.c_str(),
                   TakeSslErrors().c_str());
      std::exit(2); // NOLINT(concurrency-mt-unsafe): set-up, before any thread starts
   }
   // The handshake fails unless the server's chain leads to one of the roots just loaded.
   SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   if (!certificateFile.empty())
   {
      // Set before the key is loaded, because an encrypted key asks for its phrase during that
      // load. The one PEM file holds both the certificate chain and the key.
      SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
      if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1)
      {
         std::fprintf(stderr, "echo-soak: cannot load a certificate and key from %s: %s\n",
                      certificateFile.c_str(), TakeSslErrors().c_str());
         std::exit(2); // NOLINT(concurrency-mt-unsafe): set-up, before any thread starts
      }
   }
   Velmora::OpenSSL::CacheCertificateExtensions(context);
   return context;
}

SoakConnection::SoakConnection(SSL_CTX* context, std::chrono::milliseconds timeout)
    : m_context(context), m_timeout(timeout)
{
}

SoakConnection::~SoakConnection()
{
   if (m_ssl != nullptr)
   {
      // Does not close the socket, which SSL_set_fd leaves to its owner, so the descriptor is
      // closed separately below.
      SSL_free(m_ssl);
   }
   if (m_fd >= 0)
   {
      ::close(m_fd);
   }
}

// Takes the error number as an argument, so that calls made while building the text cannot change
// it.
Io SoakConnection::SystemFailure(const char* what, int error)
{
   m_errorText = std::string(what) + ": " + std::generic_category().message(error);
   if (error == ECONNRESET || error == EPIPE)
   {
      return Io::Reset;
   }
   return Io::Failed;
}

// Ok means only that poll reported something, which may be an error or a hang-up; the caller's
// next socket call finds out which. A deadline already reached gives Timeout without polling.
Io SoakConnection::Wait(short events, Clock::time_point deadline)
{
   for (;;)
   {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
      {
         m_errorText = "no progress before the deadline";
         return Io::Timeout;
      }
      pollfd entry{m_fd, events, 0};
      // Each poll lasts a second at most and the rest is worked out again: 2500 ms left gives
      // waits of about 1000, 1000 and 500. An interrupted poll simply goes round again.
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready > 0)
      {
         return Io::Ok;
      }
      if (ready < 0 && errno != EINTR)
      {
         return SystemFailure("poll", errno);
      }
   }
}

// To be called once per object, since it overwrites m_fd. On failure the socket stays with the
// object until a close method or the destructor ends it.
Io SoakConnection::Connect(const sockaddr_in& address)
{
   m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (m_fd < 0)
   {
      return SystemFailure("socket", errno);
   }
   const int one = 1;
   // Every write goes out as written, so the server sees the splits.
   ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
   {
      if (errno != EINPROGRESS)
      {
         return SystemFailure("connect", errno);
      }
      const Io waited = Wait(POLLOUT, Clock::now() + m_timeout);
      if (waited != Io::Ok)
      {
         return waited;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
      // poll also wakes for a refused connect, so the real outcome is read from the socket.
      if (error != 0)
      {
         return SystemFailure("connect", error);
      }
   }
   if (m_context != nullptr)
   {
      m_ssl = SSL_new(m_context);
      if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1)
      {
         m_errorText = "SSL_new: " + TakeSslErrors();
         return Io::Failed;
      }
      SSL_set_tlsext_host_name(m_ssl, "localhost");
      SSL_set1_host(m_ssl, "localhost");
      // Only prepares the client side; nothing of TLS is sent before Handshake or StartHandshake.
      SSL_set_connect_state(m_ssl);
   }
   return Io::Ok;
}

// Sorts out a failed OpenSSL call and, if it only needs the socket, does the waiting itself.
// `retry` is true just when the caller should repeat the same call; otherwise the returned Io is
// final. Callers set errno to 0 before the OpenSSL call, as the end-of-file case below depends on
// it.
Io SoakConnection::SslFailure(int result, const char* what, Clock::time_point deadline, bool& retry)
{
   retry = false;
   const int error = SSL_get_error(m_ssl, result);
   // Saved at once, before the calls below can change it.
   const int savedErrno = errno;
   switch (error)
   {
   case SSL_ERROR_WANT_READ:
   case SSL_ERROR_WANT_WRITE:
   {
      // The direction follows what OpenSSL asks for, not the caller's operation: a read may have
      // to send first, and a write to receive.
      const Io waited = Wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      retry = waited == Io::Ok;
      return waited;
   }
   case SSL_ERROR_ZERO_RETURN:
      m_errorText = std::string(what) + ": close_notify";
      return Io::Closed;
   case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // A system call failure with errno still 0 means that the peer closed the connection without
      // a close_notify.
      if (savedErrno == 0)
      {
         m_errorText = std::string(what) + ": end of file";
         return Io::Closed;
      }
      return SystemFailure(what, savedErrno);
   default:
   {
      // Peeked before TakeSslErrors, which removes the code from the queue.
      const unsigned long code = ERR_peek_error();
      m_errorText = std::string(what) + ": " + TakeSslErrors();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      {
         return Io::Closed;
      }
      return Io::TlsError;
   }
   }
}

Io SoakConnection::Handshake()
{
   if (m_ssl == nullptr)
   {
      return Io::Ok;
   }
   // One deadline for the whole handshake, however many round trips it takes.
   const auto deadline = Clock::now() + m_timeout;
   for (;;)
   {
      errno = 0;
      const int result = SSL_do_handshake(m_ssl);
      if (result == 1)
      {
         return Io::Ok;
      }
      bool retry = false;
      const Io io = SslFailure(result, "handshake", deadline, retry);
      if (!retry)
      {
         return io;
      }
   }
}

// Makes a single step and does not wait, so Ok may mean that the handshake is only begun. It needs
// the m_ssl that Connect makes from a context.
Io SoakConnection::StartHandshake()
{
   errno = 0;
   const int result = SSL_do_handshake(m_ssl);
   const int error = SSL_get_error(m_ssl, result);
   if (result == 1 || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
   {
      return Io::Ok;
   }
   bool retry = false;
   // The waiting cases have been dealt with above, so this only turns the error into an Io and a
   // text.
   return SslFailure(result, "handshake", Clock::now(), retry);
}

Io SoakConnection::Write(const std::uint8_t* data, std::size_t length)
{
   return WriteBy(data, length, Clock::now() + m_timeout);
}

Io SoakConnection::WriteWithin(const std::uint8_t* data, std::size_t length,
                               std::chrono::milliseconds patience)
{
   return WriteBy(data, length, Clock::now() + patience);
}

// Sends everything or fails; the deadline covers the whole call, and how much went out before a
// failure is not reported. A zero length gives Ok without a write.
Io SoakConnection::WriteBy(const std::uint8_t* data, std::size_t length, Clock::time_point deadline)
{
   std::size_t offset = 0;
   while (offset < length)
   {
      if (m_ssl != nullptr)
      {
         errno = 0;
         // SSL_write takes an int, so large buffers go in pieces of at most 1048576 bytes: 2500000
         // bytes make two such pieces and one of 402848.
         const int chunk = static_cast<int>(std::min<std::size_t>(length - offset, 1 << 20));
         const int written = SSL_write(m_ssl, data + offset, chunk);
         if (written > 0)
         {
            offset += static_cast<std::size_t>(written);
            continue;
         }
         bool retry = false;
         const Io io = SslFailure(written, "SSL_write", deadline, retry);
         // On a retry `offset` has not moved, so SSL_write gets the same data and length again, as
         // OpenSSL requires.
         if (!retry)
         {
            return io;
         }
      }
      else
      {
         // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as Reset,
         // instead of a SIGPIPE that would end the process.
         const ssize_t written = ::send(m_fd, data + offset, length - offset, MSG_NOSIGNAL);
         if (written >= 0)
         {
            offset += static_cast<std::size_t>(written);
            continue;
         }
         if (errno != EAGAIN && errno != EINTR)
         {
            return SystemFailure("send", errno);
         }
         const Io waited = Wait(POLLOUT, deadline);
         if (waited != Io::Ok)
         {
            return waited;
         }
      }
   }
   return Io::Ok;
}

Io SoakConnection::Read(std::uint8_t* data, std::size_t length, std::size_t& got)
{
   return ReadBy(data, length, got, Clock::now() + m_timeout);
}

Io SoakConnection::ReadWithin(std::uint8_t* data, std::size_t length, std::size_t& got,
                              std::chrono::milliseconds patience)
{
   return ReadBy(data, length, got, Clock::now() + patience);
}

// Returns as soon as some bytes are there, so `got` may be less than `length` and a caller wanting
// more has to call again. On every result but Ok, `got` is 0.
Io SoakConnection::ReadBy(std::uint8_t* data, std::size_t length, std::size_t& got,
                          Clock::time_point deadline)
{
   got = 0;
   for (;;)
   {
      if (m_ssl != nullptr)
      {
         errno = 0;
         const int result = SSL_read(m_ssl, data, static_cast<int>(length));
         if (result > 0)
         {
            got = static_cast<std::size_t>(result);
            return Io::Ok;
         }
         bool retry = false;
         const Io io = SslFailure(result, "SSL_read", deadline, retry);
         if (!retry)
         {
            return io;
         }
      }
      else
      {
         const ssize_t result = ::recv(m_fd, data, length, 0);
         if (result > 0)
         {
            got = static_cast<std::size_t>(result);
            return Io::Ok;
         }
         if (result == 0)
         {
            m_errorText = "recv: end of file";
            return Io::Closed;
         }
         if (errno != EAGAIN && errno != EINTR)
         {
            return SystemFailure("recv", errno);
         }
         const Io waited = Wait(POLLIN, deadline);
         if (waited != Io::Ok)
         {
            return waited;
         }
      }
   }
}

// Works only between Connect, which makes m_ssl, and the handshake, which settles the version. On
// a plain connection it does nothing.
void SoakConnection::LimitToTls12()
{
   if (m_ssl != nullptr)
   {
      SSL_set_max_proto_version(m_ssl, TLS1_2_VERSION);
   }
}

void SoakConnection::CloseGracefully()
{
   // OpenSSL refuses a shutdown in the middle of a handshake, so an unfinished connection is
   // closed without a close_notify.
   if (m_ssl != nullptr && SSL_is_init_finished(m_ssl))
   {
      // One attempt: the close_notify goes out if the socket takes it.
      SSL_shutdown(m_ssl);
      ERR_clear_error();
   }
   if (m_fd >= 0)
   {
      ::close(m_fd);
      // Marks the socket as closed, so the destructor does not close a number that may by then
      // belong to another socket. m_ssl stays until the destructor.
      m_fd = -1;
   }
}

// Sends no close_notify: the zero linger time makes close discard unsent data and reset the
// connection.
void SoakConnection::CloseAbortively()
{
   if (m_fd >= 0)
   {
      const linger reset{1, 0};
      ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(m_fd);
      m_fd = -1;
   }
}

// Ends only the sending side with a FIN, so answers can still be read. Under TLS no close_notify
// precedes it, and the peer sees a bare end of file.
void SoakConnection::ShutdownSend()
{
   if (m_fd >= 0)
   {
      ::shutdown(m_fd, SHUT_WR);
   }
}
