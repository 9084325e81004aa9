#pragma once

// A server's TLS context from PEM files: the certificate chain, the private
// key unlocked with the pass phrase, and the authorities of client
// certificates, as TlsSettings name them.

#include <Service/Settings.h>

#include <openssl/types.h>

namespace Velmora::Service
{

// Any thread, after OpenSSL::CUsesOpenSSL: a context the caller owns (hand
// it to OpenSSL::CSSLContext or CSSLContextSource::Replace). Throws
// Win32::CException("CreateTlsContext()", ...) naming the file that could
// not be used and OpenSSL's reason, or ReadPassPhrase's exception.
SSL_CTX* CreateTlsContext(const TlsSettings& settings);

} // namespace Velmora::Service
