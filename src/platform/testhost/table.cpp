/*
 * Binds the library's platform calls to the test host. A single constant table of function
 * pointers serves both as the default platform and as the starting value of the global platform
 * pointer, so code that goes through either one reaches the same simulated system.
 */
#include "platform/testhost/host_state.h"

namespace tmx {
namespace {

namespace t = testhost;
// Entries match slots by position, not by name, so their order must be that of PlatformCalls.
// GetCommTimeouts and SetCommTimeouts share one signature: swapped, they would still compile.
const PlatformCalls kTestHost = {
    t::SharedRecordOpen,
    t::GetVersionExA,
    t::GetModuleHandleA,
    t::GetProcAddress,
    t::GetCurrentProcess,
    t::Sleep,
    t::OutputDebugStringA,
    t::DebugTextWanted,
    t::GetLastError,
    t::SetLastError,
    t::CreateFileA,
    t::DeviceIoControl,
    t::CloseHandle,
    t::OpenSCManagerA,
    t::OpenServiceA,
    t::CreateServiceA,
    t::ControlService,
    t::StartServiceA,
    t::CloseServiceHandle,
    t::GetSystemDirectoryA,
    t::LockArbitration,
    t::UnlockArbitration,
    t::ReadFile,
    t::WriteFile,
    t::GetOverlappedResult,
    t::CancelIo,
    t::CreateEventA,
    t::ResetEvent,
    t::WaitForSingleObject,
    t::GetCommTimeouts,
    t::SetCommTimeouts,
    t::LoadLibraryA,
    t::FreeLibrary,
    t::LocalAlloc,
    t::LocalFree,
    t::StartThread,
    t::FreeLibraryAndExitThread,
    t::TryLockMark,
    t::UnlockMark,
    t::GetModuleFileNameA,
    t::GetPrivateProfileStringA,
    t::WritePrivateProfileStringA,
    t::CreateDirectoryA,
    t::RegOpenKeyExA,
    t::RegQueryValueExA,
    t::RegCloseKey,
    t::PostMessageA,
};
// Every slot is filled: a call added to the table without a test host one fails to build here.
static_assert(sizeof kTestHost == 47 * sizeof(void (*)()), "one test host call for each slot");

}  // namespace

const PlatformCalls* testhost::Table() { return &kTestHost; }
const PlatformCalls* PlatformDefault() { return &kTestHost; }

// Initialised with a constant address, so it is usable even by initialisers that run before main.
const PlatformCalls* g_platform = &kTestHost;

}  // namespace tmx
