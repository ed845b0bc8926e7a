/*
 * Runs the cases of one export and tells each event as a line. RunExport gathers the export's
 * scenarios, takes a baseline run of each, and has Enumerate turn the baseline's call counts into
 * one numbered list, which it runs in order from first_case. A restarted run rebuilds that list,
 * so an index names the same case only if the counts come out the same.
 */
#include "cases.h"

#include <vector>

#include "runner.h"
#include "sweep.h"

namespace sweep {
namespace {

struct Case {
  const Scenario* scenario;
  const Baseline* baseline;
  Fault fault;
};

void Enumerate(const Scenario& scenario, const Baseline& baseline, bool bounded,
               std::vector<Case>* cases) {
  for (const FailableCall& call : FailableCalls()) {
    auto found = baseline.calls.find(call.name);
    if (found == baseline.calls.end()) continue;
    const int made = found->second;
    for (tmx::DWORD error : call.errors) {
      // With three calls made and two codes this gives 12 cases, or 10 when bounded, since the
      // second call then fails only once for each code.
      for (int nth = 1; nth <= made; ++nth) {
        cases->push_back({&scenario, &baseline, {call.name, nth, error, false}});
        if (!bounded || nth == 1 || nth == made)
          cases->push_back({&scenario, &baseline, {call.name, nth, error, true}});
      }
    }
  }
}

}  // namespace

bool RunExport(const std::string& exported, int first_case, bool bounded,
               const std::function<void(const std::string&)>& tell) {
  std::vector<const Scenario*> scenarios;
  for (const Scenario& s : AllScenarios())
    if (s.exported == exported) scenarios.push_back(&s);
  // Sized up front because each Case points to its element; growing the vector later would leave
  // those pointers dangling.
  std::vector<Baseline> baselines(scenarios.size());
  std::vector<Case> cases;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    baselines[i] = RunBaseline(*scenarios[i]);
    if (!baselines[i].ok) {
      // A restarted run stays silent here, or the problem would be counted twice.
      if (first_case == 0) tell("B " + scenarios[i]->name + "\t" + baselines[i].problem);
      if (baselines[i].problem == "the no-failure run did not end") return false;
      continue;
    }
    Enumerate(*scenarios[i], baselines[i], bounded, &cases);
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
