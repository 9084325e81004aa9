#pragma once

// Opening a file that collects what others must not read (TLS secrets, a
// trace of the peers): only a regular file of the calling user that the
// name itself denotes is taken. A symbolic link under the name (perhaps
// planted by someone else, perhaps pointing where nothing should be made)
// is not followed, a pipe or device is refused rather than waited on, and a
// file of another user, who could read or hand on whatever is appended, is
// left alone. A new file is made with mode 0600; an existing one keeps its
// mode and content.

#include <Platform/Files/FileDescriptor.h>

#include <string>

namespace Velmora::Platform
{

// Any thread: opens `path` for appending (O_APPEND, close-on-exec). Returns
// the descriptor's holder, or an empty one: then `refusal` names the rule the
// file broke ("it is a symbolic link", "it is not a regular file", "it
// belongs to another user"), or is null and errno says why the open failed.
FileDescriptor OpenOwnFileForAppend(const std::string& path, const char*& refusal) noexcept;

// Any thread: opens `path` for reading (close-on-exec), for a secret such as
// a pass phrase. Only a regular file of the calling user, or of root (who
// may hand a service its secrets in a file the service cannot change), is
// taken; a pipe or device is refused without waiting for a writer. A
// symbolic link is followed (secrets are often installed as links), and the
// rules apply to the file it names. Returns the descriptor's holder, or an
// empty one with `refusal` or errno as above.
FileDescriptor OpenOwnFileForReading(const std::string& path, const char*& refusal) noexcept;

} // namespace Velmora::Platform
