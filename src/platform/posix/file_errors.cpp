/*
 * Folds many errno values into a few Windows codes; it only returns the code, so the caller sets
 * the last error.
 */
#include "platform/posix/file_errors.h"

#include <cerrno>

namespace tmx::posix {

DWORD FileError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    // Even 0 lands here, so call this only after a failure.
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace tmx::posix
