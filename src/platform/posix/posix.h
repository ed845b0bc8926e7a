// The calls of the POSIX layer, one file each group. Each is declared with exactly the type of
// its entry in the table (platform.h).
#ifndef TULMEX_PLATFORM_POSIX_POSIX_H
#define TULMEX_PLATFORM_POSIX_POSIX_H

#include "platform/platform.h"

namespace tmx::posix {

// shared_record.cpp, the arbitration lock
TMX_PLATFORM_CALL(SharedRecordOpen);
TMX_PLATFORM_CALL(LockArbitration);
TMX_PLATFORM_CALL(UnlockArbitration);

// devices.cpp
TMX_PLATFORM_CALL(CreateFileA);
TMX_PLATFORM_CALL(DeviceIoControl);
TMX_PLATFORM_CALL(CloseHandle);

// services.cpp
TMX_PLATFORM_CALL(OpenSCManagerA);
TMX_PLATFORM_CALL(OpenServiceA);
TMX_PLATFORM_CALL(CreateServiceA);
TMX_PLATFORM_CALL(ControlService);
TMX_PLATFORM_CALL(StartServiceA);
TMX_PLATFORM_CALL(CloseServiceHandle);
TMX_PLATFORM_CALL(GetSystemDirectoryA);

// debug_channel.cpp
TMX_PLATFORM_CALL(OutputDebugStringA);
TMX_PLATFORM_CALL(DebugTextWanted);

// system_calls.cpp
TMX_PLATFORM_CALL(GetVersionExA);
TMX_PLATFORM_CALL(GetModuleHandleA);
TMX_PLATFORM_CALL(GetProcAddress);
TMX_PLATFORM_CALL(GetCurrentProcess);
TMX_PLATFORM_CALL(Sleep);
TMX_PLATFORM_CALL(GetLastError);
TMX_PLATFORM_CALL(SetLastError);

// transfers.cpp
TMX_PLATFORM_CALL(ReadFile);
TMX_PLATFORM_CALL(WriteFile);
TMX_PLATFORM_CALL(GetOverlappedResult);
TMX_PLATFORM_CALL(CancelIo);
TMX_PLATFORM_CALL(GetCommTimeouts);
TMX_PLATFORM_CALL(SetCommTimeouts);

// events.cpp
TMX_PLATFORM_CALL(CreateEventA);
TMX_PLATFORM_CALL(ResetEvent);
TMX_PLATFORM_CALL(WaitForSingleObject);

// modules.cpp
TMX_PLATFORM_CALL(LoadLibraryA);
TMX_PLATFORM_CALL(FreeLibrary);

// memory.cpp
TMX_PLATFORM_CALL(LocalAlloc);
TMX_PLATFORM_CALL(LocalFree);

// threads.cpp
TMX_PLATFORM_CALL(StartThread);
TMX_PLATFORM_CALL(FreeLibraryAndExitThread);

// marks.cpp
TMX_PLATFORM_CALL(TryLockMark);
TMX_PLATFORM_CALL(UnlockMark);

// module_files.cpp
TMX_PLATFORM_CALL(GetModuleFileNameA);

// profile_files.cpp
TMX_PLATFORM_CALL(GetPrivateProfileStringA);
TMX_PLATFORM_CALL(WritePrivateProfileStringA);

// folders.cpp
TMX_PLATFORM_CALL(CreateDirectoryA);

// registry.cpp
TMX_PLATFORM_CALL(RegOpenKeyExA);
TMX_PLATFORM_CALL(RegQueryValueExA);
TMX_PLATFORM_CALL(RegCloseKey);

// window_posts.cpp
TMX_PLATFORM_CALL(PostMessageA);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_POSIX_H
