// The platform calls that can fail, each with the codes its description in the platform
// interface names. GetCurrentProcess, Sleep, OutputDebugStringA, DebugTextWanted, GetLastError
// and SetLastError never fail; the calls without a result (UnlockArbitration, UnlockMark,
// LocalFree, FreeLibraryAndExitThread) have no failure to give; the shared record is opened once,
// when the library is loaded, before any scenario runs.

#include "core/error_table.h"
#include "sweep.h"

namespace sweep {

using namespace tmx;

const std::vector<FailableCall>& FailableCalls() {
  static const std::vector<FailableCall> calls = {
      {"GetVersionExA", {ERROR_INVALID_PARAMETER}},
      {"GetModuleHandleA", {ERROR_MOD_NOT_FOUND}},
      {"GetProcAddress", {ERROR_PROC_NOT_FOUND}},
      // Found at run time in "kernel32"; its failure leaves its answer unset.
      {"IsWow64Process", {ERROR_INVALID_HANDLE}},
      {"CreateFileA", {ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION}},
      {"DeviceIoControl", {ERROR_GEN_FAILURE}},
      {"CloseHandle", {ERROR_INVALID_HANDLE}},
      {"OpenSCManagerA", {ERROR_ACCESS_DENIED}},
      {"OpenServiceA", {ERROR_SERVICE_DOES_NOT_EXIST}},
      {"CreateServiceA", {ERROR_SERVICE_EXISTS}},
      {"ControlService", {ERROR_SERVICE_NOT_ACTIVE}},
      {"StartServiceA", {ERROR_SERVICE_ALREADY_RUNNING, ERROR_GEN_FAILURE}},
      {"CloseServiceHandle", {ERROR_GEN_FAILURE}},
      // The arbitration lock names no code of its own.
      {"LockArbitration", {ERROR_GEN_FAILURE}},
      {"GetSystemDirectoryA", {ERROR_GEN_FAILURE}},
      {"ReadFile", {ERROR_IO_PENDING, ERROR_GEN_FAILURE}},
      {"WriteFile", {ERROR_IO_PENDING, ERROR_GEN_FAILURE}},
      // The library always waits for the outcome: the transfer failed or was cancelled.
      {"GetOverlappedResult", {ERROR_OPERATION_ABORTED, ERROR_GEN_FAILURE}},
      {"CancelIo", {ERROR_GEN_FAILURE}},
      {"CreateEventA", {ERROR_NOT_ENOUGH_MEMORY}},
      {"ResetEvent", {ERROR_GEN_FAILURE}},
      {"WaitForSingleObject", {ERROR_INVALID_HANDLE}},
      {"GetCommTimeouts", {ERROR_GEN_FAILURE}},
      {"SetCommTimeouts", {ERROR_GEN_FAILURE}},
      {"LoadLibraryA", {ERROR_MOD_NOT_FOUND}},
      {"FreeLibrary", {ERROR_GEN_FAILURE}},
      {"LocalAlloc", {ERROR_NOT_ENOUGH_MEMORY}},
      {"StartThread", {ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_PARAMETER}},
      {"TryLockMark", {ERROR_SHARING_VIOLATION}},
      {"GetModuleFileNameA", {ERROR_MOD_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER}},
      {"GetPrivateProfileStringA", {ERROR_GEN_FAILURE}},
      {"WritePrivateProfileStringA",
       {ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_INVALID_PARAMETER}},
      {"CreateDirectoryA", {ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED}},
      {"RegOpenKeyExA", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}},
      {"RegQueryValueExA", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA}},
      {"RegCloseKey", {ERROR_GEN_FAILURE}},
      {"PostMessageA", {ERROR_INVALID_WINDOW_HANDLE, ERROR_NOT_ENOUGH_QUOTA}},
  };
  return calls;
}

std::string ErrorName(DWORD code) {
  const ErrorEntry* entry = FindError(code);
  const std::string name = entry != nullptr ? entry->name : "error";
  return name + " (" + std::to_string(code) + ")";
}

std::string Describe(const Fault& fault) {
  if (fault.None()) return "nothing failing";
  return fault.call + " #" + std::to_string(fault.nth) + (fault.from_on ? " from on" : " once") +
         " " + ErrorName(fault.error);
}

}  // namespace sweep
