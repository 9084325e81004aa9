#pragma once

// The SSL context every connection of the server is created from: the
// server's certificate chain and encrypted private key from "./server.pem"
// (a certificate without chain certificates gets the chain to its root,
// built once from "./root.pem"), the authorities trusted for client
// certificates from "./root.pem", the pass-phrase callback, fixed
// Diffie-Hellman parameters and a seed for the random generator.
//
// What a reviewer expects of a new TLS server, on top of whatever the
// system's OpenSSL policy already asks for: TLS 1.2 at least (older clients
// get a protocol_version alert); below TLS 1.3 only suites with an ephemeral
// (EC)DH key exchange and AES-GCM or ChaCha20-Poly1305, chosen from what the
// policy leaves; and a CertificateRequest (sent where a client certificate
// is demanded) that names the authorities of "./root.pem".

#include <openssl/types.h>

namespace Velmora::Kelvane
{

// Main thread, once, after CUsesOpenSSL: a fully configured context that the
// caller owns. Each failing step throws the plain text "TODO" (the details
// stay on OpenSSL's error queue): a missing or unreadable "./server.pem", a
// key that the pass phrase does not unlock or that is not the certificate's,
// a missing "./root.pem". A server
// certificate that has expired or is not yet valid is still used, after one
// trace line "Warning: the server certificate in ./server.pem has expired"
// (or "is not yet valid") followed by " (notBefore <date>, notAfter <date>)".
// When $SSLKEYLOGFILE names a file, the context appends the TLS secrets of
// its connections there (OpenSSL/KeyLog.h), and one trace line warns of it.
SSL_CTX* CreateServerContext();

// OpenSSL's pass-phrase callback (on the thread that loads the key): copies
// the pass phrase (GetPassPhrase) and its terminating zero into `buffer` of
// `size` bytes and returns its length, or returns 0 and copies nothing when
// it does not fit. `rwflag` and `userdata` are ignored.
int PassPhraseCallback(char* buffer, int size, int rwflag, void* userdata);

// A new DH object (the caller frees it) with the fixed 2048-bit prime of the
// RFC 7919 ffdhe2048 group and generator 2; null if it cannot be built.
DH* GetDHParameters();

// The temporary-RSA-key callback of the interface this server was written
// for. TLS no longer has temporary RSA keys, so nothing installs it; it
// behaves as it always did: the first call (on any thread) generates a key
// of `keyLength` bits, tracing "Generating temp RSA key (<bits> bits" and
// "Done", and every call returns that one cached key, whatever length it
// asks for. The key lives as long as the process. Null if generation
// failed; the next call tries again.
RSA* TempRSACallback(SSL* ssl, int isExport, int keyLength);

} // namespace Velmora::Kelvane
