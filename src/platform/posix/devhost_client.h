// The calls of the POSIX layer that the device host answers, beyond those declared in posix.h.
#ifndef TULMEX_PLATFORM_POSIX_DEVHOST_CLIENT_H
#define TULMEX_PLATFORM_POSIX_DEVHOST_CLIENT_H

#include "platform/platform.h"

namespace tmx::posix {

// True for the paths that name a device of the host: "\\.\NAME", and the ports LPTn and COMn
// (with or without a colon, in any case).
bool IsDevicePath(const char* path);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_DEVHOST_CLIENT_H
