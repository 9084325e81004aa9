#pragma once

// The pass phrase of a private key, read as PassPhraseSettings say. The
// phrase is never traced or shown.

#include <Service/Settings.h>

#include <string>

namespace Velmora::Service
{

// Any thread: the phrase in force. Throws Win32::CException("ReadPassPhrase()",
// ...) when a named file cannot be read or its first line is empty.
std::string ReadPassPhrase(const PassPhraseSettings& settings);

// Any thread: the first line of the file at `path`, without its line end.
// Throws Win32::CException(where, ...) when the file cannot be read or that
// line is empty.
std::string ReadPassPhraseFile(const std::string& path, const wchar_t* where);

// Any thread: overwrites the phrase's bytes, then empties it.
void ForgetPassPhrase(std::string& phrase);

} // namespace Velmora::Service
