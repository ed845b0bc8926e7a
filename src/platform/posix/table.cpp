/*
 * Gathers the POSIX layer's functions into one constant table of function pointers, so that code
 * holding a PlatformCalls pointer can call them without naming this layer.
 */
#include "platform/posix/posix.h"

namespace tmx {
namespace {

namespace p = posix;
// Entries meet the members of PlatformCalls by position alone, so their order must follow that
// declaration. GetCommTimeouts and SetCommTimeouts have the same signature: swapped, they would
// still compile and pass the size check below.
const PlatformCalls kPosix = {
    p::SharedRecordOpen,
    p::GetVersionExA,
    p::GetModuleHandleA,
    p::GetProcAddress,
    p::GetCurrentProcess,
    p::Sleep,
    p::OutputDebugStringA,
    p::DebugTextWanted,
    p::GetLastError,
    p::SetLastError,
    p::CreateFileA,
    p::DeviceIoControl,
    p::CloseHandle,
    p::OpenSCManagerA,
    p::OpenServiceA,
    p::CreateServiceA,
    p::ControlService,
    p::StartServiceA,
    p::CloseServiceHandle,
    p::GetSystemDirectoryA,
    p::LockArbitration,
    p::UnlockArbitration,
    p::ReadFile,
    p::WriteFile,
    p::GetOverlappedResult,
    p::CancelIo,
    p::CreateEventA,
    p::ResetEvent,
    p::WaitForSingleObject,
    p::GetCommTimeouts,
    p::SetCommTimeouts,
    p::LoadLibraryA,
    p::FreeLibrary,
    p::LocalAlloc,
    p::LocalFree,
    p::StartThread,
    p::FreeLibraryAndExitThread,
    p::TryLockMark,
    p::UnlockMark,
    p::GetModuleFileNameA,
    p::GetPrivateProfileStringA,
    p::WritePrivateProfileStringA,
    p::CreateDirectoryA,
    p::RegOpenKeyExA,
    p::RegQueryValueExA,
    p::RegCloseKey,
    p::PostMessageA,
};
// Every slot is filled: a call added to the table without a POSIX one fails to build here.
static_assert(sizeof kPosix == 47 * sizeof(void (*)()), "one POSIX call for each slot");

}  // namespace

const PlatformCalls* PlatformDefault() { return &kPosix; }

// Constant-initialised, so it already points at the table while other static objects are being
// constructed.
const PlatformCalls* g_platform = &kPosix;

}  // namespace tmx
