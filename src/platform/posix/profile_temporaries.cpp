#include "platform/posix/profile_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tmx::posix {
namespace {

constexpr size_t kNameKept = 64;
constexpr char kSuffix[] = ".tmp";

std::string Prefix(const std::string& name) { return "." + name.substr(0, kNameKept) + "."; }

// Reads the decimal number of `text` from `*at` up to the character `end`, written as
// std::to_string writes it (no sign, no leading zero); false when it is not, anything else lies
// before `end`, or the number passes `most`.
bool Number(const std::string& text, size_t* at, char end, unsigned long most,
            unsigned long* value) {
  size_t i = *at;
  unsigned long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (i > *at && n == 0) return false;  // a leading zero
    n = n * 10 + static_cast<unsigned long>(text[i] - '0');
    if (n > most) return false;
  }
  if (i == *at || i >= text.size() || text[i] != end) return false;
  *value = n;
  *at = i + 1;
  return true;
}

// The writer's process of a temporary named `entry` for the file whose prefix is `prefix`; 0 when
// the entry is not named as one.
pid_t WriterOf(const std::string& entry, const std::string& prefix) {
  const size_t suffix = sizeof kSuffix - 1;
  if (entry.size() <= prefix.size() + suffix || entry.compare(0, prefix.size(), prefix) != 0 ||
      entry.compare(entry.size() - suffix, suffix, kSuffix) != 0)
    return 0;
  // PID '.' N, then the suffix's own '.' ends N.
  const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix + 1);
  size_t at = 0;
  unsigned long pid = 0, count = 0;
  if (!Number(middle, &at, '.', INT_MAX, &pid) || !Number(middle, &at, '.', UINT_MAX, &count) ||
      at != middle.size())
    return 0;
  return static_cast<pid_t>(pid);
}

// Whether no process `pid` runs. One of another user (EPERM) runs.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string TemporaryPath(const std::string& folder, const std::string& name, unsigned count) {
  return folder + "/" + Prefix(name) + std::to_string(getpid()) + "." + std::to_string(count) +
         kSuffix;
}

void RemoveLeftTemporaries(const std::string& folder, const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = Prefix(name);
  const uid_t user = geteuid();
  while (const dirent* entry = readdir(dir)) {
    const pid_t writer = WriterOf(entry->d_name, prefix);
    if (writer <= 0 || !Gone(writer)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != user)
      continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace tmx::posix
