#include "platform/posix/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/posix/notes.h"

namespace tmx::posix {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

int DetectWow64() {
  if (sizeof(void*) != 4) return 0;
  struct utsname u {};
  if (uname(&u) != 0) return 0;
  return std::strcmp(u.machine, "x86_64") == 0 || std::strcmp(u.machine, "aarch64") == 0 ? 1 : 0;
}

}  // namespace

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
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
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
    s.root = Env("TULMEX_ROOT");
    if (s.root.empty()) {
      const std::string runtime = Env("XDG_RUNTIME_DIR");
      s.root = !runtime.empty() ? runtime + "/tulmex" : "/tmp/tulmex-" + std::to_string(getuid());
    }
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
    for (const auto& [key, text] : r.notes) NoteOnce(key, text);
    return true;
  }();
  (void)noted;
  return r.settings;
}

namespace {

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string NotOurs(const std::string& path, const struct stat& st) {
  return path + ": owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
         std::to_string(geteuid()) + ")";
}

// Why `name` under the folder `dir` could not be opened as a folder without following a link.
std::string NoFolder(int dir, const std::string& name, const std::string& path, int why) {
  struct stat st {};
  if ((why == ELOOP || why == ENOTDIR) && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISLNK(st.st_mode) ? path + ": a symbolic link, not a folder"
                               : path + ": not a folder (a file or another entry is in its place)";
  return path + ": " + std::strerror(why);
}

// The runtime folder itself, open as `fd`: this user's, closed to every other user.
bool UsableFolder(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = NotOurs(path, st);
    return false;
  }
  // Group members may look, as the folder's owner chose; nobody else may write or even enter.
  if ((st.st_mode & (S_IWGRP | S_IRWXO)) != 0) {
    *error = path + ": mode " + Octal(st.st_mode) +
             " lets other users in (chmod 700 it; the runtime folder must not be writable by its "
             "group nor open to others)";
    return false;
  }
  return true;
}

}  // namespace

bool CheckRuntimeFolder(const std::string& root, std::string* error) {
  if (root.empty()) {
    *error = "the runtime folder's path is empty";
    return false;
  }
  // The levels are walked through descriptors: each level is checked as the very folder that was
  // opened, and the next is made and opened inside it, so no level can be changed for another
  // between its check and its use. Levels that were there are followed as they are (links
  // included); the last must be a folder itself.
  const bool absolute = root[0] == '/';
  int dir = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *error = std::string(absolute ? "/" : ".") + ": " + std::strerror(errno);
    return false;
  }
  size_t at = 0;
  for (;;) {
    at = root.find_first_not_of('/', at);
    if (at == std::string::npos) break;
    size_t end = root.find('/', at);
    if (end == std::string::npos) end = root.size();
    const std::string name = root.substr(at, end - at);
    const std::string level = root.substr(0, end);
    const bool last = root.find_first_not_of('/', end) == std::string::npos;
    const bool made = mkdirat(dir, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      *error = level + ": " + std::strerror(errno);
      close(dir);
      return false;
    }
    const int next =
        openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0));
    if (next < 0) {
      *error = NoFolder(dir, name, level, errno);
      close(dir);
      return false;
    }
    close(dir);
    dir = next;
    struct stat st {};
    if (made && !last && (fstat(dir, &st) != 0 || st.st_uid != geteuid())) {
      *error = level + ": made here, yet not a folder of this user";
      close(dir);
      return false;
    }
    at = end;
  }
  const bool usable = UsableFolder(dir, root, error);
  close(dir);
  return usable;
}

bool EnsureRoot(std::string* error) { return CheckRuntimeFolder(GetSettings().root, error); }

bool CheckOwnFile(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
  } else if (st.st_uid != geteuid()) {
    *error = NotOurs(path, st);
  } else if (st.st_nlink != 1) {
    // Another name of the file could lie where other users reach it.
    *error = path + ": has " + std::to_string(st.st_nlink) + " names (hard links); remove it";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = path + ": mode " + Octal(st.st_mode) + " lets other users open it; remove it";
  } else {
    return true;
  }
  return false;
}

}  // namespace tmx::posix
