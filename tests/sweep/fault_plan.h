// The failures a scenario is run with, made from the calls its no-failure run made.
#ifndef TULMEX_TESTS_SWEEP_FAULT_PLAN_H
#define TULMEX_TESTS_SWEEP_FAULT_PLAN_H

#include <map>
#include <string>
#include <vector>

#include "sweep.h"

namespace sweep {

struct FaultPlan {
  std::vector<Fault> faults;
  // The calls that were made and that `failable` has no codes for (and does not leave alone on
  // purpose): the sweep cannot say what their failure does.
  std::vector<std::string> unknown;
};

// Every call of `failable` that the run made (`made`: how many times, by name), failed at each of
// its calls with each of its codes, once and from then on; with `bounded`, from then on only at
// its first and its last call. In the order of `failable`.
FaultPlan PlanFaults(const std::map<std::string, int>& made,
                     const std::vector<FailableCall>& failable, bool bounded);

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_FAULT_PLAN_H
