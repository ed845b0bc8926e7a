// The calls the sweep may fail, each with its codes, made from the list of platform calls.
#include <map>

#include "sweep.h"

namespace sweep {

using namespace tmx;

const std::vector<FailableCall>& FailableCalls() {
  static const std::vector<FailableCall> calls = {
#define TMX_FAILS(...) \
  false, { __VA_ARGS__ }
#define TMX_NEVER_FAILS \
  true, {}
#define TMX_CALL(name, result, parameters, failures) {#name, failures},
#include "platform/platform_calls.inc"
#undef TMX_CALL
#undef TMX_NEVER_FAILS
#undef TMX_FAILS
      // Found at run time in "kernel32"; its failure leaves its answer unset.
      {kIsWow64ProcessName, false, {ERROR_INVALID_HANDLE}},
      // The resolver module's export: what it answers is the scenario's machine to say.
      {"Control", true, {}},
  };
  return calls;
}

std::string ErrorName(DWORD code) {
  static const std::map<DWORD, const char*> names = {
      {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
      {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
      {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
      {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
      {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
      {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
      {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
      {ERROR_DISK_FULL, "ERROR_DISK_FULL"},
      {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
      {ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND"},
      {ERROR_PROC_NOT_FOUND, "ERROR_PROC_NOT_FOUND"},
      {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
      {ERROR_MORE_DATA, "ERROR_MORE_DATA"},
      {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"},
      {ERROR_IO_PENDING, "ERROR_IO_PENDING"},
      {ERROR_SERVICE_ALREADY_RUNNING, "ERROR_SERVICE_ALREADY_RUNNING"},
      {ERROR_SERVICE_DOES_NOT_EXIST, "ERROR_SERVICE_DOES_NOT_EXIST"},
      {ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE"},
      {ERROR_SERVICE_EXISTS, "ERROR_SERVICE_EXISTS"},
      {ERROR_INVALID_WINDOW_HANDLE, "ERROR_INVALID_WINDOW_HANDLE"},
      {ERROR_NOT_ENOUGH_QUOTA, "ERROR_NOT_ENOUGH_QUOTA"},
  };
  auto found = names.find(code);
  const std::string name = found != names.end() ? found->second : "error";
  return name + " (" + std::to_string(code) + ")";
}

std::string Describe(const Fault& fault) {
  if (fault.None()) return "nothing failing";
  return fault.call + " #" + std::to_string(fault.nth) + (fault.from_on ? " from on" : " once") +
         " " + ErrorName(fault.error);
}

}  // namespace sweep
