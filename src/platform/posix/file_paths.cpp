/*
 * Turns Windows separators into POSIX ones in a copy, leaving the caller's string unchanged.
 */
#include "platform/posix/file_paths.h"

#include <algorithm>

namespace tmx::posix {

std::string PosixPath(const char* path) {
  std::string posix = path != nullptr ? path : "";
  std::replace(posix.begin(), posix.end(), '\\', '/');
  return posix;
}

}  // namespace tmx::posix
