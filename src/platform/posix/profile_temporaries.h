// The temporary files that a profile file's write puts its new text in before it renames them
// over the file: ".NAME.PID.N.tmp" beside the file, NAME the file's name (at most its first 64
// characters), PID the writing process, N a count of its writes. A writer killed between the two
// steps leaves its temporary behind; a later write of the same file removes it.
#ifndef TULMEX_PLATFORM_POSIX_PROFILE_TEMPORARIES_H
#define TULMEX_PLATFORM_POSIX_PROFILE_TEMPORARIES_H

#include <string>

namespace tmx::posix {

// The name of the `count`th temporary of this process for the file `name` in `folder`.
std::string TemporaryPath(const std::string& folder, const std::string& name, unsigned count);

// Removes from `folder` the temporaries of the file `name` that writers left that no longer run:
// entries named exactly as TemporaryPath names them, regular files owned by this user, whose
// process is gone. Another process's live write, anything of another name, kind or owner, and
// this process's own temporaries stay. What cannot be looked at or removed is passed over.
void RemoveLeftTemporaries(const std::string& folder, const std::string& name);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_PROFILE_TEMPORARIES_H
