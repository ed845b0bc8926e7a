#include "cases.h"

#include <vector>

#include "fault_plan.h"
#include "runner.h"
#include "sweep.h"

namespace sweep {
namespace {

struct Case {
  const Scenario* scenario;
  const Baseline* baseline;
  Fault fault;
};

}  // namespace

bool RunExport(const std::string& exported, int first_case, bool bounded,
               const std::function<void(const std::string&)>& tell) {
  std::vector<const Scenario*> scenarios;
  for (const Scenario& s : AllScenarios())
    if (s.exported == exported) scenarios.push_back(&s);
  std::vector<Baseline> baselines(scenarios.size());
  std::vector<Case> cases;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    baselines[i] = RunBaseline(*scenarios[i]);
    if (!baselines[i].ok) {
      if (first_case == 0) tell("B " + scenarios[i]->name + "\t" + baselines[i].problem);
      if (baselines[i].problem == "the no-failure run did not end") return false;
      continue;
    }
    FaultPlan plan = PlanFaults(baselines[i].calls, FailableCalls(), bounded);
    for (Fault& fault : plan.faults)
      cases.push_back({scenarios[i], &baselines[i], std::move(fault)});
    if (first_case == 0)
      for (const std::string& call : plan.unknown) tell("U " + scenarios[i]->name + "\t" + call);
  }
  tell("N " + std::to_string(cases.size()));
  for (size_t i = static_cast<size_t>(first_case); i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string index = std::to_string(i);
    tell("S " + index + " " + c.scenario->name + "\t" + Describe(c.fault));
    const RunResult r = RunWithFault(*c.scenario, c.fault, *c.baseline);
    for (const Finding& f : r.findings) tell("F " + index + " " + KindName(f.kind) + "\t" + f.text);
    if (r.endless) tell("X " + index + " endless");
    if (r.driver_behind) tell("X " + index + " driver");
    if (r.timed_out) {
      tell("G " + index);
      return false;
    }
    tell("E " + index);
  }
  return true;
}

}  // namespace sweep
