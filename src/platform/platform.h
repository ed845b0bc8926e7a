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

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tulmex/tulmex_errors.h"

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
using SC_HANDLE = void*;
using UINT = uint32_t;
using LONG = int32_t;
using HKEY = void*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Last-error codes the library sets, passes on or tests for: every code of the system's table, by
// its Windows name (ERROR_SEM_TIMEOUT).
#define TMX_ERROR_CONSTANT(name, code, meaning) constexpr DWORD name = code;
TULMEX_ERRORS(TMX_ERROR_CONSTANT)
#undef TMX_ERROR_CONSTANT

// Access, sharing, dispositions and flags of CreateFileA.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// The service control manager.
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_KERNEL_DRIVER = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_RUNNING = 4;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// WaitForSingleObject.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;

// LocalAlloc.
constexpr UINT LMEM_ZEROINIT = 0x40;

// The registry.
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
constexpr DWORD KEY_QUERY_VALUE = 1;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;

// GetSystemTimeAsFileTime: 100 ns units since 1601-01-01 UTC, in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// GetProcessIdentity. `start_time` is when the process started, as the system counts it (on
// Linux clock ticks since boot, on Windows a FILETIME); `name` the program's name, cut to 15
// characters and NUL-terminated.
struct PROCESS_IDENTITY {
  DWORD pid;
  uint64_t start_time;
  char name[16];
};

// The size of the memory PortHolderBoard gives.
constexpr size_t kPortHolderBoardSize = 512;

// The marks of TryLockMark: numbers 0 to kMarkCount - 1.
constexpr DWORD kMarkCount = 9;

// The time-out record of GetCommTimeouts and SetCommTimeouts, and of the serial time-out requests
// (five unsigned 32-bit values, milliseconds).
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
static_assert(sizeof(COMMTIMEOUTS) == 20, "time-out record");

// The record of an overlapped transfer.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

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
// The names the library looks that function up by. One object each in the whole library, so a
// backend may know them by their address before it compares their text.
inline constexpr char kKernel32Name[] = "kernel32";
inline constexpr char kIsWow64ProcessName[] = "IsWow64Process";

// The table of calls, one slot for each entry of platform_calls.inc, which documents each call.
struct PlatformCalls {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a type and a parameter list, not expressions
#define TMX_CALL(name, result, parameters, failures) result(*name) parameters;
#include "platform/platform_calls.inc"
#undef TMX_CALL
};

// For a backend: with TMX_CALL defined as TMX_PLATFORM_DECLARE, the list of calls declares the
// backend's implementation of each call, in the namespace where it is included, with exactly the
// type of the call's slot.
#define TMX_PLATFORM_DECLARE(name, result, parameters, failures) result name parameters;

// The table of the backend linked into this build.
const PlatformCalls* PlatformDefault();

// The table in use. Each backend's table file gives it its own table as a constant initial value,
// so it is right before any constructor runs, and every call of the library reads it inline.
extern const PlatformCalls* g_platform;

// The table in use: PlatformDefault() unless a test installed another.
inline const PlatformCalls& Sys() { return *g_platform; }
// Installs a table (null: back to PlatformDefault()). For tests; not thread-safe.
void PlatformInstall(const PlatformCalls* calls);

// What GetVersionExA and IsWow64Process answer cannot change while a process runs, so the library
// works out the system's version and the process's bitness once and keeps them; the memory
// PortHolderBoard gives is kept the same way. A table whose
// answers do change (the test host's, as a test sets them) moves this count when they may have,
// and PlatformInstall moves it for every table it installs; what the library kept under an
// earlier count is asked for again.
extern std::atomic<uint32_t> g_system_answers;
inline uint32_t SystemAnswersCount() { return g_system_answers.load(std::memory_order_acquire); }
inline void SystemAnswersChanged() { g_system_answers.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace tmx

#endif  // TULMEX_PLATFORM_PLATFORM_H
