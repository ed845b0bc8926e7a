#include "devhost/runtime_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devhost/system_folder.h"

namespace tmx::devhost {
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

// The system folder, open as `fd`: root's and the system group's, closed to everyone else, and
// giving its group to every file made in it.
bool UsableSystemFolder(const struct stat& st, const std::string& path, std::string* error) {
  gid_t gid = 0;
  if (!SystemGroupId(&gid, error)) return false;
  const std::string fix = " (the system folder must be root's, group " +
                          std::string(SystemGroup()) + ", mode 2770: chown root:" + SystemGroup() +
                          " " + path + "; chmod 2770 " + path + ")";
  if (st.st_uid != 0) {
    *error = path + ": owned by uid " + std::to_string(st.st_uid) + ", not by root" + fix;
  } else if (st.st_gid != gid) {
    *error = path + ": of group " + std::to_string(st.st_gid) + ", not of group " + SystemGroup() +
             " (" + std::to_string(gid) + ")" + fix;
  } else if ((st.st_mode & 07777) != 02770) {
    *error = path + ": mode " + Octal(st.st_mode) + " is not 2770" + fix;
  } else {
    return true;
  }
  return false;
}

// The runtime folder itself, open as `fd`: this user's, closed to every other user; or the system
// folder.
bool UsableFolder(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (IsSystemRoot(path)) return UsableSystemFolder(st, path, error);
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

// Where the walk below starts for a folder that is missing: the deepest level above it that is
// there, opened to be passed through, and the position in `root` where the levels below that one
// begin. "/" (or "." for a relative path) and 0 when no level is there, or when a level could not
// be opened for another reason than being missing, which the walk then tells.
int WalkStart(const std::string& root, size_t* at) {
  size_t end = root.find_last_not_of('/');
  while (end != std::string::npos) {
    const size_t slash = root.rfind('/', end);
    if (slash == std::string::npos) break;
    const size_t above = root.find_last_not_of('/', slash);
    if (above == std::string::npos) break;
    const int dir = open(root.substr(0, above + 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      *at = above + 1;
      return dir;
    }
    if (errno != ENOENT) break;
    end = above;
  }
  *at = 0;
  return open(root[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool CheckRuntimeFolder(const std::string& root, std::string* error) {
  if (root.empty()) {
    *error = "the runtime folder's path is empty";
    return false;
  }
  // Nobody but root and the group's members is let into the system folder, and no process but
  // its host (MakeSystemFolder) makes it.
  const bool system = IsSystemRoot(root);
  if (system && !ThisProcessMayEnter(error)) {
    *error = root + ": " + *error;
    return false;
  }
  // A folder that is there already is opened with one call: a link in its place is not followed,
  // links above it are, as in the walk below. Anything else (a level missing, a link, a file)
  // takes the walk, which makes what is missing and says what is wrong. A trailing '/' would make
  // the call follow a link in the folder's place, so such a path takes the walk too.
  const int there =
      root.back() == '/' ? -1 : open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (there >= 0) {
    const bool usable = UsableFolder(there, root, error);
    close(there);
    return usable;
  }
  // The levels are walked through descriptors: each level is checked as the very folder that was
  // opened, and the next is made and opened inside it, so no level can be changed for another
  // between its check and its use. Levels that were there are followed as they are (links
  // included); the last must be a folder itself. The levels above it are opened only to be passed
  // through (O_PATH), so a level this user may pass but not list, as others' home folders often
  // are, serves as it does for a path given to mkdir.
  // It starts at the deepest level that is there when the folder is missing, else at the top.
  size_t at = 0;
  const bool missing = there < 0 && errno == ENOENT;
  int dir = missing ? WalkStart(root, &at)
                    : open(root[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *error = std::string(root[0] == '/' ? "/" : ".") + ": " + std::strerror(errno);
    return false;
  }
  for (;;) {
    at = root.find_first_not_of('/', at);
    if (at == std::string::npos) break;
    size_t end = root.find('/', at);
    if (end == std::string::npos) end = root.size();
    const std::string name = root.substr(at, end - at);
    const std::string level = root.substr(0, end);
    const bool last = root.find_first_not_of('/', end) == std::string::npos;
    const bool made = !system && mkdirat(dir, name.c_str(), 0700) == 0;
    if (!system && !made && errno != EEXIST) {
      *error = level + ": " + std::strerror(errno);
      close(dir);
      return false;
    }
    const int next = openat(dir, name.c_str(),
                            O_DIRECTORY | O_CLOEXEC | (last ? O_RDONLY | O_NOFOLLOW : O_PATH));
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

bool CheckOwnFile(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return CheckOwnFile(st, path, error);
}

bool CheckOwnFile(const struct stat& st, const std::string& path, std::string* error) {
  const bool system = IsSystemRoot(FolderOf(path));
  gid_t gid = 0;
  if (system && !SystemGroupId(&gid, error)) return false;
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
  } else if (system && st.st_gid != gid) {
    *error = path + ": of group " + std::to_string(st.st_gid) + ", not of group " + SystemGroup() +
             "; remove it";
  } else if (system && (st.st_mode & S_IRWXO) != 0) {
    *error = path + ": mode " + Octal(st.st_mode) + " lets users outside group " + SystemGroup() +
             " open it; remove it";
  } else if (!system && st.st_uid != geteuid()) {
    *error = NotOurs(path, st);
  } else if (st.st_nlink != 1) {
    // Another name of the file could lie where other users reach it.
    *error = path + ": has " + std::to_string(st.st_nlink) + " names (hard links); remove it";
  } else if (!system && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = path + ": mode " + Octal(st.st_mode) + " lets other users open it; remove it";
  } else {
    return true;
  }
  return false;
}

namespace {

int Flock(int fd, int op) {
  int rc;
  do rc = flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool SharedRecordIdle(const std::string& root) {
  const int setup = OpenRuntimeFile(root + "/shared.lock");
  if (setup < 0) return false;
  bool idle = false;
  if (Flock(setup, LOCK_EX) == 0) {
    const int fd = open((root + "/shared.rec").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      idle = errno == ENOENT;
    } else {
      idle = Flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (idle) Flock(fd, LOCK_UN);
      close(fd);
    }
  }
  close(setup);
  return idle;
}

}  // namespace tmx::devhost
