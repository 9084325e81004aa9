#pragma once

// The pass phrase that unlocks the server's private key in "./server.pem".
// A setting: "mossgate" unless the environment variable KELVANE_PASS_PHRASE
// holds another, and a phrase set here (from --pass-phrase-file) wins over
// both. The phrase is never traced or shown.

#include <string>

namespace Velmora::Kelvane
{

// Main thread, before the SSL context is built: the phrase to use from now
// on.
void SetPassPhrase(const std::string& phrase);

// Main thread, before the SSL context is built: the phrase is the first line
// of the file at `path` (without its line end). Throws
// Win32::CException("LoadPassPhraseFile()", ...) when the file cannot be read
// or its first line is empty; the setting is then unchanged.
void LoadPassPhraseFile(const std::string& path);

// Any thread: the phrase in force (set, else the environment's, else the
// default).
std::string GetPassPhrase();

// Main thread, tests only: forgets a phrase set with SetPassPhrase or
// LoadPassPhraseFile.
void ResetPassPhrase();

} // namespace Velmora::Kelvane
