// The calls the sweep may fail, each with its codes, made from the list of platform calls.

#include "core/error_table.h"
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
