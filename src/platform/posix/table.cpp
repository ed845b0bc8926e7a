#include "platform/posix/posix.h"

namespace tmx {
namespace {

const PlatformCalls kPosix = {
    posix::SharedRecordOpen,   posix::GetVersionExA,     posix::GetModuleHandleA,
    posix::GetProcAddress,     posix::GetCurrentProcess, posix::Sleep,
    posix::OutputDebugStringA, posix::GetLastError,      posix::SetLastError,
};

}  // namespace

const PlatformCalls* PlatformDefault() { return &kPosix; }

}  // namespace tmx
