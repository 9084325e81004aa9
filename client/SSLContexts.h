#pragma once

// The client's two SSL contexts and its pass-phrase callback. Both contexts
// read the PEM files of the current directory: "./root.pem" (trusted
// authorities) and, for the client-certificate context, "./client.pem"
// (certificate and encrypted key). Failures are shown in message boxes and
// are never fatal: the context is returned regardless. When $SSLKEYLOGFILE
// names a file, both append their connections' TLS secrets to it
// (OpenSSL/KeyLog.h); the first context built says so once on standard
// error.

#include <string>

struct ssl_ctx_st;
using SSL_CTX = ssl_ctx_st;

// Dialog's thread (any thread, in fact). The caller owns the context.
SSL_CTX* CreateSSLContext();
SSL_CTX* CreateClientCertContext();

// OpenSSL's pem_password_cb: copies the pass phrase with its zero byte if it
// fits and returns its length, else returns 0.
int PassPhraseCallback(char* buffer, int size, int rwflag, void* userdata);

// The pass phrase of "./client.pem": TIDEWELL_PASS_PHRASE from the
// environment, or "mossgate". Never traced or shown.
std::string GetPassPhrase();
