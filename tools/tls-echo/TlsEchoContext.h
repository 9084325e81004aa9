#pragma once

// The SSL context of tls-echo: the server's certificate chain and its key
// (encrypted with the same pass-phrase setting as kelvane's) from PEM files.

#include <openssl/types.h>

#include <string>

namespace Velmora::Tools
{

// Main thread, after CUsesOpenSSL: a context the caller owns, or a thrown
// std::runtime_error naming the file that could not be used.
SSL_CTX* CreateTlsEchoContext(const std::string& certificateFile, const std::string& keyFile);

} // namespace Velmora::Tools
