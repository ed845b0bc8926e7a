// CreateDirectoryA over mkdir.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/posix/file_errors.h"
#include "platform/posix/file_paths.h"
#include "platform/posix/posix.h"

namespace tmx::posix {

BOOL CreateDirectoryA(const char* path, void* /*security*/) {
  const std::string folder = PosixPath(path);
  // mkdir takes a trailing '/' as well; the mode is narrowed by the umask.
  if (mkdir(folder.c_str(), 0777) == 0) return 1;
  SetLastError(FileError(errno));
  return 0;
}

}  // namespace tmx::posix
