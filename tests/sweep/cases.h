// The cases of one export: every platform call that its scenarios make without a failure, failed
// at each of its calls, once and from then on, with each of its codes. Runs them in order and
// tells what happens as lines of text, so that a parent process can follow a child that runs them.
#ifndef TULMEX_TESTS_SWEEP_CASES_H
#define TULMEX_TESTS_SWEEP_CASES_H

#include <functional>
#include <string>

namespace sweep {

// Lines told (one event each, no line feed):
//   "N <count>"                      the number of cases of the export
//   "S <index> <scenario>\t<fault>"   a case starts
//   "F <index> <kind>\t<text>"        a finding of that case (kind: runner's KindName)
//   "X <index> endless" / "X <index> driver"   a by-contract outcome of that case
//   "E <index>"                       the case ended
//   "G <index>"                       the case was given up (its run holds a thread for good)
//   "B <scenario>\t<problem>"         the scenario's no-failure run is not usable
//   "U <scenario>\t<call>"            the scenario makes a call that the sweep has no codes for
// With `bounded`, calls fail from their first and their last call on only; every call still
// fails once at each of its calls. Returns false when a run had to be given up (it did not end),
// after telling its "S" line and its finding: the process must then end.
bool RunExport(const std::string& exported, int first_case, bool bounded,
               const std::function<void(const std::string&)>& tell);

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_CASES_H
