/*
 * Gathers the Win32 calls into one constant table of function pointers, which callers reach
 * through a pointer that starts out at this table. That pointer can be set to another table, while
 * PlatformDefault keeps returning this one.
 */
#include "platform/win32/win32.h"

namespace tmx {
namespace {

// Entries are matched to slots by position, so their order must follow the members of
// PlatformCalls. Swapping two calls of the same signature, such as GetCommTimeouts and
// SetCommTimeouts, would still compile.
const PlatformCalls kWin32 = {
    win32::SharedRecordOpen,
    win32::GetVersionExA,
    win32::GetModuleHandleA,
    win32::GetProcAddress,
    win32::GetCurrentProcess,
    win32::Sleep,
    win32::OutputDebugStringA,
    win32::DebugTextWanted,
    win32::GetLastError,
    win32::SetLastError,
    win32::CreateFileA,
    win32::DeviceIoControl,
    win32::CloseHandle,
    win32::OpenSCManagerA,
    win32::OpenServiceA,
    win32::CreateServiceA,
    win32::ControlService,
    win32::StartServiceA,
    win32::CloseServiceHandle,
    win32::GetSystemDirectoryA,
    win32::LockArbitration,
    win32::UnlockArbitration,
    win32::ReadFile,
    win32::WriteFile,
    win32::GetOverlappedResult,
    win32::CancelIo,
    win32::CreateEventA,
    win32::ResetEvent,
    win32::WaitForSingleObject,
    win32::GetCommTimeouts,
    win32::SetCommTimeouts,
    win32::LoadLibraryA,
    win32::FreeLibrary,
    win32::LocalAlloc,
    win32::LocalFree,
    win32::StartThread,
    win32::FreeLibraryAndExitThread,
    win32::TryLockMark,
    win32::UnlockMark,
    win32::GetModuleFileNameA,
    win32::GetPrivateProfileStringA,
    win32::WritePrivateProfileStringA,
    win32::CreateDirectoryA,
    win32::RegOpenKeyExA,
    win32::RegQueryValueExA,
    win32::RegCloseKey,
    win32::PostMessageA,
};
// Every slot is filled: a call added to the table without a Win32 one fails to build here.
static_assert(sizeof kWin32 == 47 * sizeof(void (*)()), "one Win32 call for each slot");

}  // namespace

const PlatformCalls* PlatformDefault() { return &kWin32; }

// Initialised with a constant address, so it is already valid when constructors of static objects
// in other files run.
const PlatformCalls* g_platform = &kWin32;

}  // namespace tmx
