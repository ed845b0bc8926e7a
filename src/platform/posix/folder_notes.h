// The POSIX layer's notes on a device host that this process may not talk to: what is wrong and
// what mends it, in a user's folder and in the system folder.
#ifndef TULMEX_PLATFORM_POSIX_FOLDER_NOTES_H
#define TULMEX_PLATFORM_POSIX_FOLDER_NOTES_H

#include <sys/socket.h>

#include <string>

namespace tmx::posix {

// The device host at `path` (its socket) runs as `peer`, a user that this process may not talk
// to in its runtime folder.
std::string ForeignHostNote(const std::string& path, const ucred& peer);

// The device host's socket at `path` in the system folder refused this process (no member).
std::string ClosedHostNote(const std::string& path, int why);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_FOLDER_NOTES_H
