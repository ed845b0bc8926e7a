// The failure sweep: scenarios of the exports, run once per platform call they make with that
// call failing, and the checks made after every run.
#ifndef TULMEX_TESTS_SWEEP_SWEEP_H
#define TULMEX_TESTS_SWEEP_SWEEP_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sweep {

class World;

// One failure: the call `call` fails at its `nth` call (once, or from then on) with `error`.
// An empty call means that nothing fails (the scenario's no-failure run).
struct Fault {
  std::string call;
  int nth = 0;
  tmx::DWORD error = 0;
  bool from_on = false;
  bool None() const { return call.empty(); }
  bool Is(const char* name) const { return call == name; }
};

// A scenario of one export. `setup` prepares the machine and the library with nothing failing;
// `act` runs the steps under test, with the failure armed, and returns the export's result;
// `release` gives back what the steps took (the port, the connection, the thread), with nothing
// failing. `contract` says whether the result and the state after `act` are ones the export's
// contract allows for that failure: "" when they are, else what is wrong.
struct Scenario {
  std::string exported;
  std::string name;
  std::function<void(World&)> setup;
  std::function<int64_t(World&)> act;
  std::function<void(World&)> release;
  std::function<std::string(World&, int64_t result, const Fault&)> contract;
  // True for a failure under which the contract itself asks the export to wait for as long as
  // the failure lasts (a live holder that never lets go, say): such a wait is not a hang.
  std::function<bool(const Fault&)> endless_ok;
};

// The scenarios of each area, in the order of the exports.
std::vector<Scenario> ArbitrationScenarios();
std::vector<Scenario> AlertScenarios();
std::vector<Scenario> OpenScenarios();
std::vector<Scenario> TransferScenarios();
std::vector<Scenario> ConnectionControlScenarios();
std::vector<Scenario> IdentificationScenarios();
std::vector<Scenario> ThreadScenarios();
std::vector<Scenario> QuickScanScenarios();
std::vector<Scenario> PlatformScenarios();

// Every scenario, and the names the sweep knows in the order it runs them: the 23 exports and the
// library's entry hook ("DllMain").
const std::vector<Scenario>& AllScenarios();
std::vector<std::string> ExportNames();

// A call the test host records, with the last-error codes (or, for the registry calls, the
// returned codes) the sweep fails it with; `never_fails` for a call the sweep leaves alone on
// purpose. Every call a scenario makes must be one of these.
struct FailableCall {
  const char* name;
  bool never_fails;
  std::vector<tmx::DWORD> errors;
};
// The platform calls of platform_calls.inc, and the calls the test host records that are no
// platform calls (functions of modules that it hands out).
const std::vector<FailableCall>& FailableCalls();
// "ERROR_GEN_FAILURE (31)" and the like.
std::string ErrorName(tmx::DWORD code);

// Small helpers for the contracts: "" when `ok`, else the text.
inline std::string Unless(bool ok, const std::string& what) { return ok ? std::string() : what; }
std::string Describe(const Fault& fault);

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_SWEEP_H
