#pragma once

// The client's two SSL contexts and its pass-phrase callback. Both contexts
// read the PEM files of the current directory: "./root.pem" (trusted
// authorities) and, for the client-certificate context, "./client.pem"
// (certificate and encrypted key). Failures are shown in message boxes,
// whose text names the file and OpenSSL's reason, and are never fatal: the
// context is returned regardless, and a caller that needs a part can ask
// the report whether it loaded. When $SSLKEYLOGFILE
// names a file, both append their connections' TLS secrets to it
// (OpenSSL/KeyLog.h); the first context built says so once on standard
// error.

#include <string>

struct ssl_ctx_st;
using SSL_CTX = ssl_ctx_st;

// What a context could not load (each failure has had its message box).
struct CContextReport
{
   // "./root.pem": the authorities the server is verified against.
   bool trustedRootsLoaded = true;
   // "./client.pem": the client's certificate and its key.
   bool clientCertificateLoaded = true;
};

// Dialog's thread (any thread, in fact). The caller owns the context;
// `report`, when given, is filled in.
SSL_CTX* CreateSSLContext(CContextReport* report = nullptr);
SSL_CTX* CreateClientCertContext(CContextReport* report = nullptr);

// OpenSSL's pem_password_cb: copies the pass phrase with its zero byte if it
// fits and returns its length, else returns 0.
int PassPhraseCallback(char* buffer, int size, int rwflag, void* userdata);

// The pass phrase of "./client.pem": TIDEWELL_PASS_PHRASE from the
// environment, or "mossgate". Never traced or shown.
std::string GetPassPhrase();
