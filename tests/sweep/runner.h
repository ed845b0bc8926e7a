// One run of a scenario: with one failure armed (or none), on a thread of its own with a
// real-time bound, and every check made after it.
#ifndef TULMEX_TESTS_SWEEP_RUNNER_H
#define TULMEX_TESTS_SWEEP_RUNNER_H

#include <map>
#include <string>
#include <vector>

#include "sweep.h"

namespace sweep {

enum class Kind { kCrash, kHang, kLeak, kContract, kRecord };
const char* KindName(Kind kind);

struct Finding {
  Kind kind;
  std::string text;
};

// What a run leaves behind, compared between a run with a failure and the no-failure run.
struct Snapshot {
  size_t device_handles = 0, service_handles = 0, events = 0;
  int keys = 0, modules = 0, allocations = 0, released_while_pending = 0, threads = 0;
  int marks_held = 0;
  uint8_t portex = 0;
  int32_t aquirecount = 0, pollbusy = 0, threadrun = 0;
  std::string driver_owner;  // the port contention driver's owner, "" without the driver
  std::vector<std::string> stale_fields;  // handle fields that name no open handle
};

struct Baseline {
  bool ok = false;
  std::string problem;               // why the no-failure run is not usable
  std::map<std::string, int> calls;  // the calls its steps made, by name
  Snapshot after;                    // what it left after its release steps
};

struct RunResult {
  std::vector<Finding> findings;
  bool endless = false;        // an endless wait that the contract asks for
  bool driver_behind = false;  // the driver kept an owner that a failed request could not clear
  bool timed_out = false;      // the run did not end within the real-time bound
};

// The no-failure run of a scenario.
Baseline RunBaseline(const Scenario& scenario);
// A run with `fault` armed, checked against the no-failure run.
RunResult RunWithFault(const Scenario& scenario, const Fault& fault, const Baseline& baseline);

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_RUNNER_H
