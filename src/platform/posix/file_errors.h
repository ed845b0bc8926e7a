// The Windows error codes of failed file system calls.
#ifndef TULMEX_PLATFORM_POSIX_FILE_ERRORS_H
#define TULMEX_PLATFORM_POSIX_FILE_ERRORS_H

#include "platform/platform.h"

namespace tmx::posix {

// For the errno of a failed call on a path: ERROR_PATH_NOT_FOUND for a missing folder on the
// way (ENOENT, ENOTDIR), ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED (also for a folder where a
// file was asked for, and a read-only file system), ERROR_DISK_FULL, ERROR_NOT_ENOUGH_MEMORY,
// else ERROR_GEN_FAILURE.
DWORD FileError(int error);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_FILE_ERRORS_H
