#pragma once

// The client's OpenSSL start-up, owned by the application on its main
// thread for the program's whole run. OpenSSL 3 locks itself, so no locking
// callback is installed; the constructor never throws.

class CUsesOpenSSL
{
public:
   // Main thread, before any SSL context exists.
   explicit CUsesOpenSSL(bool useLocking);
   // OpenSSL frees its strings itself at process exit.
   ~CUsesOpenSSL() = default;
   CUsesOpenSSL(const CUsesOpenSSL&) = delete;
   CUsesOpenSSL& operator=(const CUsesOpenSSL&) = delete;
};
