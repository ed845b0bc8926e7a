// Runs the cases of one export in child processes, so that a case that crashes the process (or a
// sanitizer finding that ends it) is counted and named, and the sweep goes on with the next case.
#ifndef TULMEX_TESTS_SWEEP_ISOLATION_H
#define TULMEX_TESTS_SWEEP_ISOLATION_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sweep {

// The kind of finding for a call that a scenario makes and that the sweep cannot fail: the list
// of calls gives it no error codes and does not mark it as never failing.
inline constexpr char kUnknownCall[] = "call without error codes";

struct ExportReport {
  std::string name;
  int cases = 0;                                 // cases of the export
  int cases_run = 0;                             // cases that were run (started)
  std::vector<std::string> findings;             // one line each, enough to reproduce the case
  std::map<std::string, std::set<int>> by_kind;  // the cases with a finding of each kind
  int endless = 0;  // cases with an endless wait that the contract asks for
  int driver = 0;   // cases that left the driver's owner behind, as the contract allows
  int baseline_problems = 0;
  double seconds = 0;
};

// `isolate` false runs the cases in this process (a crash then ends the sweep).
ExportReport SweepExport(const std::string& exported, bool bounded, bool isolate);

}  // namespace sweep

#endif  // TULMEX_TESTS_SWEEP_ISOLATION_H
