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
#include <type_traits>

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
  // Whether a text written now would reach anybody: FALSE only when it surely would not (nobody
  // listens on the debug channel), so that the caller may skip making the text. Cheap: no system
  // call while the answer stays the same. Never fails, sets no last-error code.
  BOOL (*DebugTextWanted)();

  DWORD (*GetLastError)();
  void (*SetLastError)(DWORD code);

  // ---- Devices ----
  // Opens a device ("\\.\NAME", "LPT1") or file. INVALID_HANDLE_VALUE on failure:
  // ERROR_FILE_NOT_FOUND when there is no such device, ERROR_SHARING_VIOLATION when the sharing
  // clashes with a handle open on it (share mode 0 is exclusive). May block briefly on the
  // device host.
  HANDLE(*CreateFileA)
  (const char* path, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
   HANDLE template_file);
  // A control request, synchronous when `overlapped` is null: blocks until the device answers.
  // FALSE with the device's error code when it refuses; *returned receives the output bytes.
  BOOL(*DeviceIoControl)
  (HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
   OVERLAPPED* overlapped);
  // FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
  BOOL (*CloseHandle)(HANDLE handle);

  // ---- Service control manager ----
  // Null on failure: ERROR_ACCESS_DENIED without the rights asked for; on Linux also when no
  // device host runs (there is then no manager to open).
  SC_HANDLE (*OpenSCManagerA)(const char* machine, const char* database, DWORD access);
  // Null with ERROR_SERVICE_DOES_NOT_EXIST when the service is not installed.
  SC_HANDLE (*OpenServiceA)(SC_HANDLE manager, const char* name, DWORD access);
  // Null with ERROR_SERVICE_EXISTS when another creation came first.
  SC_HANDLE(*CreateServiceA)
  (SC_HANDLE manager, const char* name, const char* display_name, DWORD access, DWORD type,
   DWORD start_type, DWORD error_control, const char* binary_path, const char* load_order_group,
   DWORD* tag, const char* dependencies, const char* account, const char* password);
  // FALSE with ERROR_SERVICE_NOT_ACTIVE for a stopped service (the status then says stopped).
  BOOL (*ControlService)(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
  // FALSE with ERROR_SERVICE_ALREADY_RUNNING, or the reason the driver did not load.
  BOOL (*StartServiceA)(SC_HANDLE service, DWORD argc, const char** argv);
  BOOL (*CloseServiceHandle)(SC_HANDLE handle);
  // The system directory into `buffer`; returns its length, or the size needed (with nothing
  // written) when it does not fit, or 0 on failure.
  UINT (*GetSystemDirectoryA)(char* buffer, UINT size);

  // ---- Arbitration lock ----
  // One lock for every process on the machine that serialises the port arbitration calls. Blocks
  // until it is free; a process that ends while holding it releases it (the next taker gets it).
  // Not recursive. FALSE when the lock cannot be had: it is then not held, the caller refuses
  // its call rather than arbitrate without it, and does not call UnlockArbitration.
  BOOL (*LockArbitration)();
  void (*UnlockArbitration)();

  // ---- Transfers ----
  // Synchronous when `overlapped` is null: blocks until the device answers (bounded by the
  // device's own time-outs); *transferred receives the bytes moved. With an overlapped record on a
  // handle opened with FILE_FLAG_OVERLAPPED: TRUE when the transfer completed at once, else FALSE
  // with ERROR_IO_PENDING while it runs (its event is signalled at the end), or another error.
  // The buffer and the record must stay valid until the transfer has ended.
  BOOL(*ReadFile)
  (HANDLE file, void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped);
  BOOL(*WriteFile)
  (HANDLE file, const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped);
  // The outcome of an overlapped transfer; with `wait` it blocks until the transfer has ended
  // (completed, failed or cancelled: ERROR_OPERATION_ABORTED), else FALSE with
  // ERROR_IO_INCOMPLETE while it runs.
  BOOL (*GetOverlappedResult)(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
  // Asks every transfer that the calling thread started on the handle to end; does not wait.
  BOOL (*CancelIo)(HANDLE file);
  // An unnamed event; null on failure (ERROR_NOT_ENOUGH_MEMORY). Closed with CloseHandle.
  HANDLE (*CreateEventA)(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
  BOOL (*ResetEvent)(HANDLE event);
  // Blocks until the event is signalled (WAIT_OBJECT_0; an auto-reset event is reset) or the
  // time-out passes (WAIT_TIMEOUT); WAIT_FAILED for a handle that is no event. Virtual time on
  // the test host.
  DWORD (*WaitForSingleObject)(HANDLE handle, DWORD milliseconds);
  BOOL (*GetCommTimeouts)(HANDLE file, COMMTIMEOUTS* timeouts);
  BOOL (*SetCommTimeouts)(HANDLE file, COMMTIMEOUTS* timeouts);

  // ---- Modules ----
  // Loads a module by name with the system's search (on Linux TULMEX_MODULE_PATH first); null
  // with ERROR_MOD_NOT_FOUND. Each load is matched by one FreeLibrary.
  HMODULE (*LoadLibraryA)(const char* name);
  BOOL (*FreeLibrary)(HMODULE module);

  // ---- Memory ----
  // Null with ERROR_NOT_ENOUGH_MEMORY when the memory cannot be had; LMEM_ZEROINIT zeroes it.
  void* (*LocalAlloc)(UINT flags, size_t bytes);
  void* (*LocalFree)(void* memory);

  // ---- Threads and marks ----
  // Starts a detached thread with the default stack size that runs `entry`; the caller keeps no
  // handle. FALSE with the system's error (ERROR_NOT_ENOUGH_MEMORY when it has no room for one,
  // ERROR_INVALID_PARAMETER for a null entry). Does not wait for the thread.
  BOOL (*StartThread)(void (*entry)());
  // Gives back one load of `module` (as FreeLibrary) and ends the calling thread, so that a
  // thread can give back the load that keeps its own code in memory. On Windows it does not
  // return. On Linux, where the library stays mapped once loaded, and on the test host it returns
  // once the module is freed, and the caller must return from its thread at once.
  void (*FreeLibraryAndExitThread)(HMODULE module, DWORD exit_code);
  // Marks: kMarkCount locks for every process on the machine, each held by at most one thread,
  // that show whether their holder still lives. A mark is let go by UnlockMark, and also when the
  // thread that holds it ends or its process ends, however it ends. TRUE when the calling thread
  // now holds the mark (also when its last holder ended without letting go); FALSE at once, with
  // ERROR_SHARING_VIOLATION, while another live thread holds it; FALSE with another error when
  // the machine's mark cannot be had at all (its name taken by something else), which callers
  // take as held: no process keeps a mark of its own instead. Never blocks. A thread must not
  // take a mark it already holds (Windows would let it, and then want two UnlockMark calls).
  BOOL (*TryLockMark)(DWORD mark);
  // Lets go of a mark that the calling thread holds.
  void (*UnlockMark)(DWORD mark);

  // ---- Module files, profile files, folders, the registry ----
  // The file path of a loaded module, or of the process's executable when `module` is null, with
  // "\" between folders (on Linux too). Returns its length without the NUL. When it does not fit
  // in `size` bytes: the path cut to size - 1 characters and a NUL, the result `size`, and
  // ERROR_INSUFFICIENT_BUFFER. 0 on failure (ERROR_MOD_NOT_FOUND for a module that is not loaded).
  DWORD (*GetModuleFileNameA)(HMODULE module, char* path, DWORD size);
  // The value of `key` in `section` of the profile file `file` into `out` (at most size - 1
  // characters and a NUL); `default_value` when the file, the section or the key is missing.
  // Section and key names are compared without regard to case. Returns the characters copied.
  // May block on the file system.
  DWORD(*GetPrivateProfileStringA)
  (const char* section, const char* key, const char* default_value, char* out, DWORD size,
   const char* file);
  // Sets `key` = `value` in `section` of the profile file, making the file and the section when
  // missing and keeping every other section, key and line; a null value removes the key, a null
  // key the whole section. FALSE with the system's error when the file cannot be read or
  // written (ERROR_PATH_NOT_FOUND when its folder is missing, ERROR_ACCESS_DENIED,
  // ERROR_DISK_FULL), ERROR_INVALID_PARAMETER for a null section or file and for a name or value
  // that the file could not give back as written (a line break in it, say). May block on the file
  // system.
  BOOL(*WritePrivateProfileStringA)
  (const char* section, const char* key, const char* value, const char* file);
  // Makes one folder. FALSE with ERROR_ALREADY_EXISTS when it exists, ERROR_PATH_NOT_FOUND when
  // its parent does not, ERROR_ACCESS_DENIED. May block on the file system.
  BOOL (*CreateDirectoryA)(const char* path, void* security);
  // Registry calls return ERROR_SUCCESS or the error code itself (they do not set the last-error
  // code): ERROR_FILE_NOT_FOUND for a key or value that does not exist, ERROR_ACCESS_DENIED,
  // ERROR_MORE_DATA when the value does not fit (*size then holds the size needed).
  LONG (*RegOpenKeyExA)(HKEY key, const char* subkey, DWORD options, DWORD access, HKEY* result);
  LONG(*RegQueryValueExA)
  (HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data, DWORD* size);
  LONG (*RegCloseKey)(HKEY key);

  // ---- Windows ----
  // Posts a message to a window of any process, without waiting for it to be received. FALSE
  // with ERROR_INVALID_WINDOW_HANDLE when there is no such window (a null handle, and the
  // broadcast handle 0xFFFF, name none), ERROR_NOT_ENOUGH_QUOTA when its queue is full (on Linux,
  // where a full queue cannot be told from a window nobody reads, also
  // ERROR_INVALID_WINDOW_HANDLE).
  BOOL (*PostMessageA)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
};

// Declares a backend's implementation of the call `name` with exactly the type of the table's
// entry, so that a backend's declarations cannot drift from the table.
#define TMX_PLATFORM_CALL(name) std::remove_pointer_t<decltype(::tmx::PlatformCalls::name)> name

// The table of the backend linked into this build.
const PlatformCalls* PlatformDefault();

// The table in use. Each backend's table file gives it its own table as a constant initial value,
// so it is right before any constructor runs, and every call of the library reads it inline.
extern const PlatformCalls* g_platform;

// The table in use: PlatformDefault() unless a test installed another.
inline const PlatformCalls& Sys() { return *g_platform; }
// Installs a table (null: back to PlatformDefault()). For tests; not thread-safe.
void PlatformInstall(const PlatformCalls* calls);

}  // namespace tmx

#endif  // TULMEX_PLATFORM_PLATFORM_H
