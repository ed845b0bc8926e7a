// The environment settings of the POSIX layer, read once per process.
#ifndef TULMEX_PLATFORM_POSIX_SETTINGS_H
#define TULMEX_PLATFORM_POSIX_SETTINGS_H

#include <cstdint>
#include <string>

namespace tmx::posix {

struct WindowsVersion {
  uint32_t platform_id, major, minor;
};

// TULMEX_WINVER: 95, 98, me, nt351, nt4, 2000, xp, 2003, vista, 7, or P.MAJOR.MINOR. False for
// any other text.
bool ParseWindowsVersion(const std::string& text, WindowsVersion* version);

struct Settings {
  std::string root;        // TULMEX_ROOT, else $XDG_RUNTIME_DIR/tulmex, else /tmp/tulmex-<uid>
  WindowsVersion version;  // TULMEX_WINVER; Vista (2/6.0) when unset or not understood
  int wow64;          // TULMEX_WOW64 0 or 1; else 1 only for a 32-bit process on a 64-bit kernel
  std::string debug;  // TULMEX_DEBUG: "stderr", a file path, or empty for the debug socket
  std::string module_path;  // TULMEX_MODULE_PATH: folders LoadLibraryA searches first, ':' apart
};

// The settings; the first call writes a note (platform/posix/notes.h) for each value that could not
// be used.
const Settings& GetSettings();
// The same settings without the notes: for the debug channel, which the notes go through.
const Settings& QuietSettings();

// Makes the folder `root` where it is missing (each level made with mode 0700) and checks that
// it may serve as a runtime folder: a real folder, not a symbolic link, owned by this user, that
// no group member may write and that other users may not enter at all. Every level this call makes
// must then be this user's too. False with *error "FOLDER: what is wrong with it".
bool CheckRuntimeFolder(const std::string& root, std::string* error);
// CheckRuntimeFolder of this process's runtime folder (Settings::root).
bool EnsureRoot(std::string* error);

// Checks a file of the runtime folder that this process has open as `fd` (opened without
// following a link): a regular file of this user with one name only, that no other user may open.
// False with *error "PATH: what is wrong with it".
bool CheckOwnFile(int fd, const std::string& path, std::string* error);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_SETTINGS_H
