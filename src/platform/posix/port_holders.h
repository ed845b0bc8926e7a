// The holders' board of a runtime folder and the processes it names, looked at from outside the
// library, for tools and tests (devmon status and doctor). The board itself is made by
// PortHolderBoard (posix.h).
#ifndef TULMEX_PLATFORM_POSIX_PORT_HOLDERS_H
#define TULMEX_PLATFORM_POSIX_PORT_HOLDERS_H

#include <cstdint>
#include <string>

namespace tmx::posix {

// The board's file in the runtime folder `root`.
std::string PortHolderPath(const std::string& root);

// Opens the board's file `path` with open(2) `flags` as the runtime folder's files are opened: no
// link followed, never blocking on a FIFO, then checked to be a regular file of this user's alone.
// -1 with *error (empty when the file does not exist).
int OpenPortHolderFile(const std::string& path, int flags, std::string* error);

// Copies the board of `root` as it stands into `out` (kPortHolderBoardSize bytes). False when
// there is none (*error then empty: no process has noted a holder there) or it cannot be read
// (*error says why); it is opened as the library opens it: no link followed, a regular file of
// this user's own.
bool ReadPortHolderBoard(const std::string& root, void* out, std::string* error);

// When process `pid` started (clock ticks since boot) and its command name, from /proc/PID/stat;
// false when there is no such process.
bool ReadProcessStat(long pid, uint64_t* start_time, std::string* name);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_PORT_HOLDERS_H
