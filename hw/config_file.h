// Reading the device host's configuration file into memory, bounded: the file handed to
// --config may be anything the user names, /dev/zero or a FIFO included.
#ifndef TULMEX_HW_CONFIG_FILE_H
#define TULMEX_HW_CONFIG_FILE_H

#include <cstddef>
#include <string>

namespace tmx::hw {

// The largest configuration file read; a real one is a few hundred bytes.
constexpr size_t kMostConfigBytes = 1 << 20;

// Reads the regular file at `path` into *text. False with *error (what is wrong, without the
// path) for a file that cannot be opened, is not a regular file, or is larger than
// kMostConfigBytes; a file that grows while read is held to the same bound.
bool ReadConfigFile(const std::string& path, std::string* text, std::string* error);

// The configuration file read when none is named: the system's, `sysconfdir`/tulmex/devhost.conf,
// for the host of the system folder; a user's, in `xdg_config_home` (when set and absolute, as
// the XDG rule has it) else in `home`/.config, for a user's host. Empty when there is no place
// for a user's file (no home either).
std::string DefaultConfigPath(bool system, const std::string& sysconfdir,
                              const char* xdg_config_home, const char* home);

// Reads the default configuration file as ReadConfigFile does, except that a file that is not
// there is no error: true with *text empty, and the defaults serve. One that is there must be
// readable.
bool ReadDefaultConfigFile(const std::string& path, std::string* text, std::string* error);

}  // namespace tmx::hw

#endif  // TULMEX_HW_CONFIG_FILE_H
