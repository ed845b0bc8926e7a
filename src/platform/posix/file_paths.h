// Paths given to the file calls (profile files, CreateDirectoryA): the library puts '\' between
// folders on every system, as Windows takes it; '/' is taken as well.
#ifndef TULMEX_PLATFORM_POSIX_FILE_PATHS_H
#define TULMEX_PLATFORM_POSIX_FILE_PATHS_H

#include <string>

namespace tmx::posix {

// The path with every '\' turned into '/'; "" for null.
std::string PosixPath(const char* path);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_FILE_PATHS_H
