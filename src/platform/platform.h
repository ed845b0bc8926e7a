// The platform interface: the one way the library reaches the operating system.
//
// The calls keep their Win32 names, arguments and results, so that what the library asks of the
// system reads as the Win32 call it is on Windows. Three tables implement them:
//   win32/    forwards each call to Windows (tulmex.dll);
//   posix/    plays each call over POSIX and the device host (libtulmex.so);
//   testhost/ in-process devices, a virtual clock, a record of every call and injected failures
//             (the unit tests).
// The backend linked in supplies PlatformDefault(); a test may install another table.
//
// This header includes no operating-system header. The win32 backend includes it before
// <windows.h>, whose macros then shadow the constants below with the same values.
#ifndef TULMEX_PLATFORM_PLATFORM_H
#define TULMEX_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && defined(__i386__)
#define TMX_WINAPI __attribute__((stdcall))
#else
#define TMX_WINAPI
#endif

// Places the library's shared record in the section ".MYSEC", which the Windows loader shares
// between every process that has the DLL loaded and returns to its load values once none has.
#if defined(_WIN32)
#define TMX_SHARED_SECTION __attribute__((section(".MYSEC"), shared))
#else
#define TMX_SHARED_SECTION
#endif

namespace tmx {

using BOOL = int32_t;
using DWORD = uint32_t;
using HANDLE = void*;
using HWND = void*;
using HMODULE = void*;
using FARPROC = void (*)();

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Last-error codes the library sets, passes on or tests for.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_IO_PENDING = 997;

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// The version record in its plain form (148 bytes).
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};

// The version record in its extended form (156 bytes); starts with the plain form.
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
  uint16_t wServicePackMajor;
  uint16_t wServicePackMinor;
  uint16_t wSuiteMask;
  uint8_t wProductType;
  uint8_t wReserved;
};
static_assert(sizeof(OSVERSIONINFOA) == 148, "plain version record");
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "extended version record");

// IsWow64Process, looked up by name in "kernel32".
using IsWow64ProcessFn = BOOL(TMX_WINAPI*)(HANDLE process, BOOL* wow64);

// The table of calls. Unless a comment says otherwise a call does not block, and a failing call
// sets the calling thread's last-error code (GetLastError).
struct PlatformCalls {
  // The record shared by every process that has the library loaded. `image` holds the record's
  // load values in the library's own image (on Windows it is the shared section itself). Returns
  // the shared copy, filled from `image` when no other process has it; null when it cannot be
  // made, in which case the caller works on `image` alone. Called once per process; may block
  // briefly while another process sets the record up.
  void* (*SharedRecordOpen)(void* image, size_t size);

  // Fills the version record; `info->dwOSVersionInfoSize` (148 or 156) says which form. FALSE
  // with ERROR_INVALID_PARAMETER when the size is not accepted.
  BOOL (*GetVersionExA)(OSVERSIONINFOA* info);
  // A module already loaded in this process, null with ERROR_MOD_NOT_FOUND when it is not.
  HMODULE (*GetModuleHandleA)(const char* name);
  // An export of a module, null with ERROR_PROC_NOT_FOUND.
  FARPROC (*GetProcAddress)(HMODULE module, const char* name);
  // The pseudo handle of the current process ((HANDLE)-1); never fails.
  HANDLE (*GetCurrentProcess)();

  // Blocks the calling thread for `milliseconds` (virtual time on the test host).
  void (*Sleep)(DWORD milliseconds);
  // Writes a NUL-terminated text to the debug channel; never fails, never blocks for long.
  void (*OutputDebugStringA)(const char* text);

  DWORD (*GetLastError)();
  void (*SetLastError)(DWORD code);
};

// The table of the backend linked into this build.
const PlatformCalls* PlatformDefault();

// The table in use: PlatformDefault() unless a test installed another.
const PlatformCalls& Sys();
// Installs a table (null: back to PlatformDefault()). For tests; not thread-safe.
void PlatformInstall(const PlatformCalls* calls);

}  // namespace tmx

#endif  // TULMEX_PLATFORM_PLATFORM_H
