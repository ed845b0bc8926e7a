// The environment settings of the POSIX layer, read once per process.
#ifndef TULMEX_PLATFORM_POSIX_SETTINGS_H
#define TULMEX_PLATFORM_POSIX_SETTINGS_H

#include <sys/socket.h>
#include <sys/types.h>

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
  // TULMEX_ROOT, else the system folder where it exists, else $XDG_RUNTIME_DIR/tulmex, else
  // /tmp/tulmex-<uid> (devhost/system_folder.h)
  std::string root;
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

// Checks this process's runtime folder (Settings::root) as devhost::CheckRuntimeFolder does,
// making it where it is missing.
bool EnsureRoot(std::string* error);

// The rules of this process's runtime folder (devhost/system_folder.h, devhost/peer_access.h):
// whether it is the system folder; the mode of the files and sockets made in it; a file of it
// opened as its record and locks are; whether a datagram of `sender` is taken in it.
bool RootIsSystemFolder();
mode_t RootFileMode();
int OpenRootFile(const std::string& name);
bool RootTakesDatagramsOf(const ucred& sender);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_SETTINGS_H
