#include "fault_plan.h"

namespace sweep {

FaultPlan PlanFaults(const std::map<std::string, int>& made,
                     const std::vector<FailableCall>& failable, bool bounded) {
  FaultPlan plan;
  for (const FailableCall& call : failable) {
    auto found = made.find(call.name);
    if (found == made.end()) continue;
    for (tmx::DWORD error : call.errors) {
      for (int nth = 1; nth <= found->second; ++nth) {
        plan.faults.push_back({call.name, nth, error, false});
        if (!bounded || nth == 1 || nth == found->second)
          plan.faults.push_back({call.name, nth, error, true});
      }
    }
  }
  for (const auto& [name, count] : made) {
    bool known = false;
    for (const FailableCall& call : failable)
      known = known || (name == call.name && (call.never_fails || !call.errors.empty()));
    if (!known) plan.unknown.push_back(name);
  }
  return plan;
}

}  // namespace sweep
