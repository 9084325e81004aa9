#pragma once

#include <openssl/ssl.h>

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using Clock = std::chrono::steady_clock;

// How an operation of a soak connection ended.
enum class Io
{
   Ok,
   Closed,   // orderly end of stream: TLS close_notify or TCP end of file
   Reset,    // the peer reset the connection
   TlsError, // the TLS layer failed (alert, bad record, failed verification)
   Timeout,  // nothing happened before the deadline
   Failed    // a local system call failed
};

const char* IoName(Io io);

// One client connection of the soak, blocking in style but with a deadline on
// every wait: a non-blocking socket driven through poll, with or without TLS.
// Used by one thread at a time.
class SoakConnection
{
public:
   // context null: plain TCP. The context must outlive the connection.
   SoakConnection(SSL_CTX* context, std::chrono::milliseconds timeout);
   ~SoakConnection();
   SoakConnection(const SoakConnection&) = delete;
   SoakConnection& operator=(const SoakConnection&) = delete;

   Io Connect(const sockaddr_in& address);
   // The whole TLS handshake (nothing to do without TLS).
   Io Handshake();
   // Sends the ClientHello and returns without waiting for the reply.
   Io StartHandshake();
   // All the bytes, as one TLS record per call when they fit (one send without TLS).
   Io Write(const std::uint8_t* data, std::size_t length);
   // Some bytes, at most `length`; `got` is how many.
   Io Read(std::uint8_t* data, std::size_t length, std::size_t& got);

   // As Write and Read, but waiting at most `patience` for the socket:
   // Io::Timeout when it would block longer. A write that timed out must be
   // repeated with the same bytes (TLS keeps the record it began).
   Io WriteWithin(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds patience);
   Io ReadWithin(std::uint8_t* data, std::size_t length, std::size_t& got,
                 std::chrono::milliseconds patience);

   // Before the handshake: offer nothing newer than TLS 1.2.
   void LimitToTls12();

   // TLS close_notify (if any), then close.
   void CloseGracefully();
   // SO_LINGER {1, 0}, then close: the peer sees a reset.
   void CloseAbortively();
   // TCP half-close of the send direction, without close_notify.
   void ShutdownSend();

   const std::string& ErrorText() const { return m_errorText; }
   int Descriptor() const { return m_fd; }

private:
   Io WriteBy(const std::uint8_t* data, std::size_t length, Clock::time_point deadline);
   Io ReadBy(std::uint8_t* data, std::size_t length, std::size_t& got, Clock::time_point deadline);
   Io Wait(short events, Clock::time_point deadline);
   Io SslFailure(int result, const char* what, Clock::time_point deadline, bool& retry);
   Io SystemFailure(const char* what, int error);

   SSL_CTX* m_context;
   SSL* m_ssl = nullptr;
   int m_fd = -1;
   std::chrono::milliseconds m_timeout;
   std::string m_errorText;
};

// Loads the client side of the soak's TLS: the roots to verify the server
// with and, when `certificateFile` is not empty, a client certificate.
// Exits with 2 when a file cannot be used.
SSL_CTX* CreateSoakContext(const std::string& caFile, const std::string& certificateFile);
