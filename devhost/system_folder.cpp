#include "devhost/system_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tmx::devhost {
namespace {

// The path without repeated or trailing '/'.
std::string Tidy(const std::string& path) {
  std::string tidy;
  for (const char c : path)
    if (c != '/' || tidy.empty() || tidy.back() != '/') tidy += c;
  while (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
  return tidy;
}

}  // namespace

const char* SystemRoot() { return TULMEX_SYSTEM_ROOT; }

const char* SystemGroup() { return TULMEX_SYSTEM_GROUP; }

bool IsSystemRoot(const std::string& root) { return Tidy(root) == Tidy(SystemRoot()); }

std::string DefaultRoot(const char* tulmex_root, const char* xdg_runtime_dir) {
  if (tulmex_root != nullptr && *tulmex_root != '\0') return tulmex_root;
  struct stat st {};
  if (lstat(SystemRoot(), &st) == 0) return SystemRoot();
  if (xdg_runtime_dir != nullptr && *xdg_runtime_dir != '\0')
    return std::string(xdg_runtime_dir) + "/tulmex";
  return "/tmp/tulmex-" + std::to_string(getuid());
}

std::string DefaultRootFromEnvironment() {
  return DefaultRoot(std::getenv("TULMEX_ROOT"), std::getenv("XDG_RUNTIME_DIR"));
}

std::string FolderAdvice(const std::string& root) {
  if (IsSystemRoot(root))
    return std::string("ask an administrator to add your user to group ") + SystemGroup() +
           ", or set TULMEX_ROOT to a folder of yours with mode 0700";
  return "set TULMEX_ROOT to a folder of yours with mode 0700, or unset it";
}

bool SystemGroupId(gid_t* gid, std::string* error) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  int rc;
  while ((rc = getgrnam_r(SystemGroup(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc == 0 && found != nullptr) {
    *gid = found->gr_gid;
    return true;
  }
  *error = std::string("the system folder's group ") + SystemGroup() +
           " does not exist (groupadd --system " + SystemGroup() + ")";
  return false;
}

bool ThisProcessMayEnter(std::string* error) {
  if (geteuid() == 0) return true;
  gid_t gid = 0;
  if (!SystemGroupId(&gid, error)) return false;
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && getgroups(count, groups.data()) == count)
    for (const gid_t g : groups)
      if (g == gid) return true;
  *error = std::string("only root and members of group ") + SystemGroup() +
           " may use the system folder; this process (uid " + std::to_string(geteuid()) +
           ") is not a member (an administrator adds it: usermod -aG " + SystemGroup() +
           " USER, then log in again)";
  return false;
}

bool MakeSystemFolder(std::string* error) {
  const std::string root = SystemRoot();
  if (geteuid() != 0) {
    struct stat st {};
    if (lstat(root.c_str(), &st) == 0) return true;
    *error = root + ": missing, and only root may make the system folder";
    return false;
  }
  gid_t gid = 0;
  if (!SystemGroupId(&gid, error)) return false;
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = root + ": " + std::strerror(errno);
    return false;
  }
  // Set through a descriptor of the very folder, never through a link in its place.
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = root + ": " +
             (errno == ELOOP || errno == ENOTDIR
                  ? std::string("not a folder (a link or a file is in its place)")
                  : std::strerror(errno));
    return false;
  }
  // The set-group-id bit gives every file that a member makes in it the system group, so that
  // the other members can open it too.
  const bool set = fchown(fd, 0, gid) == 0 && fchmod(fd, 02770) == 0;
  if (!set) *error = root + ": " + std::strerror(errno);
  close(fd);
  return set;
}

mode_t RuntimeFileMode(const std::string& root) { return IsSystemRoot(root) ? 0660 : 0600; }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int OpenRuntimeFile(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (!IsSystemRoot(FolderOf(path))) return open(path.c_str(), kFlags | O_CREAT, 0600);
  const mode_t mode = RuntimeFileMode(FolderOf(path));
  for (;;) {
    const int made = open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    if (made >= 0) {
      // The umask may have narrowed the mode that open gave.
      if (fchmod(made, mode) == 0) return made;
      const int why = errno;
      close(made);
      errno = why;
      return -1;
    }
    if (errno != EEXIST) return -1;
    const int fd = open(path.c_str(), kFlags);
    // Gone between the two opens: made again.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
}

}  // namespace tmx::devhost
