#pragma once

// OpenSSL works out a certificate's extensions on first use and remembers
// them, testing a flag without a lock on its fast path. A context's own
// certificates and trusted roots are shared by every connection made from
// it, so that first use has to be made before several threads can verify a
// peer or build a chain with them.

#include <openssl/types.h>

namespace Velmora::OpenSSL
{

// The thread that prepares `context`, before any connection is made from it:
// works out the extensions of its certificate, its chain and every
// certificate in its trust store. The context stays the caller's.
void CacheCertificateExtensions(SSL_CTX* context);

} // namespace Velmora::OpenSSL
