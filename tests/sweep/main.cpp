// failure_sweep: every export's scenarios on the test host, run once per platform call they make
// with that call failing, once and from then on, with each of the call's error codes; after each
// run: no crash, no hang, no leak, no write past a buffer, a result the contract allows, and a
// consistent shared record.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "isolation.h"
#include "sweep.h"
#include "tulmex/version.h"

namespace {

constexpr const char* kUsage =
    "Usage: failure_sweep [--export NAME]... [--bounded] [--figures] [--in-process]\n"
    "\n"
    "Runs every scenario of the library's exports on the test host once per platform call that\n"
    "the scenario makes, with that call failing once and from then on, with each error code its\n"
    "description names. Each export's cases run in a child process, so that a crash is counted\n"
    "and named. Prints one summary line per export and one line per finding.\n"
    "\n"
    "Options:\n"
    "  --export NAME  sweep only this export (may be given more than once; DllMain is the\n"
    "                 library's entry hook)\n"
    "  --bounded      fail every call once at each of its calls, but from then on only from its\n"
    "                 first and its last call\n"
    "  --figures      print the figures (AREA, FIGURE, VALUE, BOUND, OK|FAIL, tab-separated)\n"
    "                 instead of the summary\n"
    "  --in-process   run the cases in this process (for a debugger; a crash ends the sweep)\n"
    "  --list         print the names that --export takes\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit codes: 0 no finding, 1 findings, 2 usage error.\n";

// Returns the usage exit code, so that main can report a bad argument and leave in one statement.
int Usage(const std::string& what) {
  std::fprintf(stderr, "failure_sweep: %s; see failure_sweep --help\n", what.c_str());
  return 2;
}

// Prints one tab-separated row; a bound of "-" goes with figures that are only reported and cannot
// fail.
void Figure(const char* name, const std::string& value, const char* bound, bool ok) {
  std::printf("sweep\t%s\t%s\t%s\t%s\n", name, value.c_str(), bound, ok ? "OK" : "FAIL");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  bool bounded = false, figures = false, isolate = true;
  const std::vector<std::string> names = sweep::ExportNames();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("failure_sweep %s\n", TULMEX_VERSION_STRING);
      return 0;
    }
    if (arg == "--list") {
      for (const std::string& name : names) std::printf("%s\n", name.c_str());
      return 0;
    }
    if (arg == "--bounded") {
      bounded = true;
    } else if (arg == "--figures") {
      figures = true;
    } else if (arg == "--in-process") {
      isolate = false;
    } else if (arg == "--export") {
      if (i + 1 >= argc) return Usage("--export needs the name of an export");
      const std::string name = argv[++i];
      bool known = false;
      for (const std::string& n : names) known = known || n == name;
      if (!known) return Usage("no export named '" + name + "' (failure_sweep --list names them)");
      only.push_back(name);
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }
  if (only.empty()) only = names;

  const auto start = std::chrono::steady_clock::now();
  int cases = 0, endless = 0, driver = 0;
  std::map<std::string, int> kinds;
  std::vector<std::string> lines;
  for (const std::string& name : only) {
    const sweep::ExportReport r = sweep::SweepExport(name, bounded, isolate);
    cases += r.cases_run;
    endless += r.endless;
    driver += r.driver;
    size_t with_finding = 0;
    for (const auto& [kind, set] : r.by_kind) {
      kinds[kind] += static_cast<int>(set.size());
      with_finding += set.size();
    }
    char summary[256];
    std::snprintf(summary, sizeof summary, "%-18s %6d cases run  %4zu findings  %7.2f s",
                  name.c_str(), r.cases_run, r.findings.size(), r.seconds);
    if (!figures) {
      std::printf("%s\n", summary);
      for (const std::string& f : r.findings) std::printf("  %s\n", f.c_str());
      std::fflush(stdout);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool clean = kinds["crash"] == 0 && kinds["hang"] == 0 && kinds["leak"] == 0 &&
                     kinds["result outside the contract"] == 0 &&
                     kinds["inconsistent record"] == 0 && kinds[sweep::kUnknownCall] == 0;
  if (figures) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    Figure("failure cases run", std::to_string(cases), "-", true);
    Figure("crashes", std::to_string(kinds["crash"]), "0", kinds["crash"] == 0);
    Figure("hangs", std::to_string(kinds["hang"]), "0", kinds["hang"] == 0);
    Figure("leaks", std::to_string(kinds["leak"]), "0", kinds["leak"] == 0);
    Figure("results outside the contract", std::to_string(kinds["result outside the contract"]),
           "0", kinds["result outside the contract"] == 0);
    Figure("inconsistent records", std::to_string(kinds["inconsistent record"]), "0",
           kinds["inconsistent record"] == 0);
    Figure("calls without error codes", std::to_string(kinds[sweep::kUnknownCall]), "0",
           kinds[sweep::kUnknownCall] == 0);
    Figure("endless waits the contract asks for", std::to_string(endless), "-", true);
    Figure("driver owner kept after a failed driver request", std::to_string(driver), "-", true);
    Figure("time", time, "-", true);
  } else {
    std::printf(
        "%d cases in %.1f s: %d crashes, %d hangs, %d leaks, %d results outside the "
        "contract, %d inconsistent records, %d calls without error codes (%d endless waits the "
        "contract asks for, %d driver owners kept after a failed driver request)\n",
        cases, seconds, kinds["crash"], kinds["hang"], kinds["leak"],
        kinds["result outside the contract"], kinds["inconsistent record"],
        kinds[sweep::kUnknownCall], endless, driver);
  }
  return clean ? 0 : 1;
}
