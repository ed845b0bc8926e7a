// The calls of the Win32 backend, one file each group. They are declared with the types of the
// table's entries (platform.h); the files that define them include <windows.h> after this header
// and forward to the Windows call of the same name.
#ifndef TULMEX_PLATFORM_WIN32_WIN32_H
#define TULMEX_PLATFORM_WIN32_WIN32_H

#include "platform/platform.h"

namespace tmx::win32 {

// shared_record.cpp, arbitration_lock.cpp
TMX_PLATFORM_CALL(SharedRecordOpen);
TMX_PLATFORM_CALL(LockArbitration);
TMX_PLATFORM_CALL(UnlockArbitration);

// system_queries.cpp
TMX_PLATFORM_CALL(GetVersionExA);
TMX_PLATFORM_CALL(GetCurrentProcess);
TMX_PLATFORM_CALL(GetSystemDirectoryA);

// modules.cpp
TMX_PLATFORM_CALL(GetModuleHandleA);
TMX_PLATFORM_CALL(GetProcAddress);
TMX_PLATFORM_CALL(LoadLibraryA);
TMX_PLATFORM_CALL(FreeLibrary);
TMX_PLATFORM_CALL(GetModuleFileNameA);

// thread_calls.cpp
TMX_PLATFORM_CALL(Sleep);
TMX_PLATFORM_CALL(GetLastError);
TMX_PLATFORM_CALL(SetLastError);

// events.cpp
TMX_PLATFORM_CALL(CreateEventA);
TMX_PLATFORM_CALL(ResetEvent);
TMX_PLATFORM_CALL(WaitForSingleObject);

// memory.cpp
TMX_PLATFORM_CALL(LocalAlloc);
TMX_PLATFORM_CALL(LocalFree);

// debug_channel.cpp
TMX_PLATFORM_CALL(OutputDebugStringA);
TMX_PLATFORM_CALL(DebugTextWanted);

// devices.cpp
TMX_PLATFORM_CALL(CreateFileA);
TMX_PLATFORM_CALL(DeviceIoControl);
TMX_PLATFORM_CALL(CloseHandle);

// transfers.cpp
TMX_PLATFORM_CALL(ReadFile);
TMX_PLATFORM_CALL(WriteFile);
TMX_PLATFORM_CALL(GetOverlappedResult);
TMX_PLATFORM_CALL(CancelIo);
TMX_PLATFORM_CALL(GetCommTimeouts);
TMX_PLATFORM_CALL(SetCommTimeouts);

// services.cpp
TMX_PLATFORM_CALL(OpenSCManagerA);
TMX_PLATFORM_CALL(OpenServiceA);
TMX_PLATFORM_CALL(CreateServiceA);
TMX_PLATFORM_CALL(ControlService);
TMX_PLATFORM_CALL(StartServiceA);
TMX_PLATFORM_CALL(CloseServiceHandle);

// threads.cpp
TMX_PLATFORM_CALL(StartThread);
TMX_PLATFORM_CALL(FreeLibraryAndExitThread);

// marks.cpp
TMX_PLATFORM_CALL(TryLockMark);
TMX_PLATFORM_CALL(UnlockMark);

// profile_files.cpp, folders.cpp
TMX_PLATFORM_CALL(GetPrivateProfileStringA);
TMX_PLATFORM_CALL(WritePrivateProfileStringA);
TMX_PLATFORM_CALL(CreateDirectoryA);

// registry.cpp
TMX_PLATFORM_CALL(RegOpenKeyExA);
TMX_PLATFORM_CALL(RegQueryValueExA);
TMX_PLATFORM_CALL(RegCloseKey);

// window_posts.cpp
TMX_PLATFORM_CALL(PostMessageA);

}  // namespace tmx::win32

#endif  // TULMEX_PLATFORM_WIN32_WIN32_H
