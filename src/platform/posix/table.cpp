#include "platform/posix/posix.h"

namespace tmx {
namespace {

namespace p = posix;
const PlatformCalls kPosix = {
    p::SharedRecordOpen,    p::GetVersionExA,     p::GetModuleHandleA,
    p::GetProcAddress,      p::GetCurrentProcess, p::Sleep,
    p::OutputDebugStringA,  p::GetLastError,      p::SetLastError,
    p::CreateFileA,         p::DeviceIoControl,   p::CloseHandle,
    p::OpenSCManagerA,      p::OpenServiceA,      p::CreateServiceA,
    p::ControlService,      p::StartServiceA,     p::CloseServiceHandle,
    p::GetSystemDirectoryA, p::LockArbitration,   p::UnlockArbitration,
};

}  // namespace

const PlatformCalls* PlatformDefault() { return &kPosix; }

}  // namespace tmx
