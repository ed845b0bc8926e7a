// Profile files over real files. A file is read whole and changed in memory (profile_text.h); a
// write puts the new text in a new file in the same folder and renames it over the old one, so
// that readers, and the file after a crash, see either the old text or the new one, never a part.
// Writers in several processes each replace the file whole; the last one wins. A symbolic link in
// the file's place is read through and replaced by the new file. Each write also removes the
// temporaries that writers of the file left when they were killed (profile_temporaries.h).
//
// A file larger than kMaxProfileSize is not read: a read gives the default, a write fails with
// ERROR_NOT_ENOUGH_MEMORY, as does a write whose text would grow past that size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/file_errors.h"
#include "platform/posix/file_paths.h"
#include "platform/posix/posix.h"
#include "platform/posix/profile_temporaries.h"
#include "platform/profile_text.h"

namespace tmx::posix {
namespace {

constexpr size_t kMaxProfileSize = size_t{1} << 20;

struct ProfileFile {
  bool exists = false;
  mode_t mode = 0;
  std::string text;
};

// Reads the file; a missing file reads as empty. False with *error (a Windows code) when it
// cannot be read, is no regular file, or is too large.
bool ReadProfile(const std::string& path, ProfileFile* file, DWORD* error) {
  // Not held up by a FIFO in the file's place: it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // a missing folder shows when the file is written
    *error = FileError(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *error = FileError(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = ERROR_ACCESS_DENIED;
  } else {
    file->exists = true;
    file->mode = st.st_mode & 07777;
    ok = true;
    char chunk[65536];
    // Read to the end rather than to st_size: the file may have grown since.
    while (ok) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = FileError(errno);
        ok = false;
      } else if (n == 0) {
        break;
      } else if (file->text.size() + static_cast<size_t>(n) > kMaxProfileSize) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        ok = false;
      } else {
        file->text.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return ok;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// So that the rename outlasts a crash of the system.
void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Puts `text` in place of the file at `path`, keeping the old file's mode (a new file gets 0666
// less the umask). On failure nothing is left behind and the old file is as it was.
bool ReplaceFile(const std::string& path, const std::string& text, const ProfileFile& old,
                 DWORD* error) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string temp;
  int fd = -1;
  // A name that no writer of this or another process uses; one left by a writer that died is
  // passed over.
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temp = TemporaryPath(folder, name, counter.fetch_add(1));
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = FileError(errno);
    return false;
  }
  if (old.exists) fchmod(fd, old.mode);
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  int failure = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    *error = FileError(failure);
    return false;
  }
  SyncFolder(folder);
  RemoveLeftTemporaries(folder, name);
  return true;
}

}  // namespace

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* default_value,
                               char* out, DWORD size, const char* file) {
  if (out == nullptr || size == 0) return 0;
  std::string value = default_value != nullptr ? default_value : "";
  ProfileFile profile;
  DWORD error = 0;
  std::string found;
  if (section != nullptr && key != nullptr && file != nullptr &&
      ReadProfile(PosixPath(file), &profile, &error) &&
      profile::Lookup(profile.text, section, key, &found))
    value = std::move(found);
  // A C string: a NUL byte in the file ends the value.
  const size_t copied = std::min<size_t>(std::strlen(value.c_str()), size - 1);
  std::memcpy(out, value.data(), copied);
  out[copied] = '\0';
  return static_cast<DWORD>(copied);
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file) {
  if (section == nullptr || file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string path = PosixPath(file);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  ProfileFile old;
  DWORD error = ERROR_GEN_FAILURE;
  if (!ReadProfile(path, &old, &error)) {
    SetLastError(error);
    return 0;
  }
  std::string text;
  if (!profile::Update(old.text, section, key, value, &text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Nothing changes (also no file made for removing what is not there).
  if (text == old.text && (old.exists || text.empty())) return 1;
  if (text.size() > kMaxProfileSize) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!ReplaceFile(path, text, old, &error)) {
    SetLastError(error);
    return 0;
  }
  return 1;
}

}  // namespace tmx::posix
