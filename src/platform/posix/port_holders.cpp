// The holders' board's file and the processes it names, as the library and the tools read them.
#include "platform/posix/port_holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devhost/runtime_folder.h"
#include "devhost/system_folder.h"
#include "platform/platform.h"

namespace tmx::posix {
namespace {

// The field after the command name (which may hold spaces and parentheses) is the third; the
// start time is the 22nd.
bool ParseStat(const char* text, uint64_t* start_time, std::string* name) {
  const char* open_paren = std::strchr(text, '(');
  const char* close_paren = std::strrchr(text, ')');
  if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return false;
  *name = std::string(open_paren + 1, close_paren);
  const char* at = close_paren + 1;
  for (int field = 3; field < 22; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long start = std::strtoull(at + 1, &end, 10);
  if (errno != 0 || end == at + 1) return false;
  *start_time = start;
  return true;
}

}  // namespace

std::string PortHolderPath(const std::string& root) { return root + "/port.holders"; }

int OpenPortHolderFile(const std::string& path, int flags, std::string* error) {
  // In the system folder the board is made as the record is, for the whole group whatever the
  // umask, so that every member notes its grants on the one board.
  const bool shared = (flags & O_CREAT) != 0 && devhost::IsSystemRoot(devhost::FolderOf(path));
  const int fd = shared ? devhost::OpenRuntimeFile(path)
                        : open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = errno == ENOENT ? "" : path + ": " + std::strerror(errno);
    return -1;
  }
  if (!devhost::CheckOwnFile(fd, path, error)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadProcessStat(long pid, uint64_t* start_time, std::string* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n;
  do n = read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return ParseStat(text, start_time, name);
}

bool ReadPortHolderBoard(const std::string& root, void* out, std::string* error) {
  const int fd = OpenPortHolderFile(PortHolderPath(root), O_RDONLY, error);
  if (fd < 0) return false;
  ssize_t n;
  do n = pread(fd, out, kPortHolderBoardSize, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(kPortHolderBoardSize))
    *error = PortHolderPath(root) +
             (n < 0 ? ": " + std::string(std::strerror(errno)) : ": not a board of this library");
  close(fd);
  return n == static_cast<ssize_t>(kPortHolderBoardSize);
}

}  // namespace tmx::posix
