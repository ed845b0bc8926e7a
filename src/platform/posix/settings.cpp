#include "platform/posix/settings.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "devhost/peer_access.h"
#include "devhost/runtime_folder.h"
#include "devhost/system_folder.h"
#include "platform/posix/notes.h"

namespace tmx::posix {
namespace {

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// A 64-bit process is never WOW64, so the kernel is asked only in a 32-bit one: machine "x86_64"
// gives 1, "i686" gives 0.
int DetectWow64() {
  if (sizeof(void*) != 4) return 0;
  struct utsname u {};
  if (uname(&u) != 0) return 0;
  return std::strcmp(u.machine, "x86_64") == 0 || std::strcmp(u.machine, "aarch64") == 0 ? 1 : 0;
}

}  // namespace

// Names must match exactly, in lower case. Other text has to be three numbers, so "2.5.1" gives
// the same version as "xp", while "8" fails for want of a dot. On failure *version is left as it
// was.
bool ParseWindowsVersion(const std::string& text, WindowsVersion* version) {
  static const struct {
    const char* name;
    WindowsVersion version;
  } kNames[] = {
      {"95", {1, 4, 0}},    {"98", {1, 4, 10}},  {"me", {1, 4, 90}}, {"nt351", {2, 3, 51}},
      {"nt4", {2, 4, 0}},   {"2000", {2, 5, 0}}, {"xp", {2, 5, 1}},  {"2003", {2, 5, 2}},
      {"vista", {2, 6, 0}}, {"7", {2, 6, 1}},
  };
  for (const auto& n : kNames) {
    if (text == n.name) {
      *version = n.version;
      return true;
    }
  }
  // P.MAJOR.MINOR, three decimal numbers and nothing else.
  uint32_t parts[3] = {};
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    // strtoul would also take leading blanks and a sign, so the first character has to be a digit.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno, which it does not clear on success.
    errno = 0;
    const unsigned long value = std::strtoul(p, &end, 10);
    if (errno != 0 || value > UINT32_MAX) return false;
    parts[i] = static_cast<uint32_t>(value);
    p = end;
    if (*p != (i < 2 ? '.' : '\0')) return false;
    if (i < 2) ++p;
  }
  *version = {parts[0], parts[1], parts[2]};
  return true;
}

namespace {

// The settings with the notes on the values that could not be used, to be written once the debug
// channel (whose own setting is among them) is there.
struct Read {
  Settings settings;
  std::vector<std::pair<std::string, std::string>> notes;  // key, text
};

const Read& ReadOnce() {
  static const Read read = [] {
    Read r;
    Settings& s = r.settings;
    s.root = devhost::DefaultRootFromEnvironment();
    const std::string winver = Env("TULMEX_WINVER");
    if (!ParseWindowsVersion(winver, &s.version)) {
      s.version = {2, 6, 0};
      if (!winver.empty()) {
        r.notes.emplace_back("TULMEX_WINVER",
                             "TULMEX_WINVER=\"" + winver +
                                 "\" is not a version (95, 98, me, nt351, nt4, 2000, xp, 2003, "
                                 "vista, 7 or PLATFORM.MAJOR.MINOR); using vista (2.6.0) instead");
      }
    }
    const std::string wow64 = Env("TULMEX_WOW64");
    s.wow64 = wow64 == "1" ? 1 : wow64 == "0" ? 0 : DetectWow64();
    if (!wow64.empty() && wow64 != "0" && wow64 != "1") {
      r.notes.emplace_back("TULMEX_WOW64", "TULMEX_WOW64=\"" + wow64 +
                                               "\" is neither 0 nor 1; using " +
                                               std::to_string(s.wow64) +
                                               " (detected from this process and the kernel) "
                                               "instead");
    }
    s.debug = Env("TULMEX_DEBUG");
    s.module_path = Env("TULMEX_MODULE_PATH");
    return r;
  }();
  return read;
}

}  // namespace

const Settings& QuietSettings() { return ReadOnce().settings; }

const Settings& GetSettings() {
  const Read& r = ReadOnce();
  // The debug channel reads its setting through QuietSettings, so writing the notes here never
  // comes back to this initialisation.
  static const bool noted = [&r] {
    // Runs inside the initialiser of a static, so later calls do not go through the notes again.
    for (const auto& [key, text] : r.notes) NoteOnce(key, text);
    return true;
  }();
  (void)noted;
  return r.settings;
}

bool EnsureRoot(std::string* error) {
  // Goes through GetSettings, so notes on unusable values are written before the folder is
  // checked.
  return devhost::CheckRuntimeFolder(GetSettings().root, error);
}

bool RootIsSystemFolder() { return devhost::IsSystemRoot(GetSettings().root); }

mode_t RootFileMode() { return devhost::RuntimeFileMode(GetSettings().root); }

int OpenRootFile(const std::string& name) {
  return devhost::OpenRuntimeFile(GetSettings().root + "/" + name);
}

bool RootTakesDatagramsOf(const ucred& sender) {
  return devhost::DatagramSenderAllowed(sender, GetSettings().root);
}

}  // namespace tmx::posix
