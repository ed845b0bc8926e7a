#include "bench/ratio_bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

bool Starts(const char* arg, const char* option) {
  return std::strncmp(arg, option, std::strlen(option)) == 0;
}

}  // namespace

Options ParseOptions(int argc, char** argv, const char* usage, const char* version) {
  Options o;
  o.benchmark_args.push_back(argv[0]);
  // Many short repetitions, interleaved, so that a drift of the machine's speed falls on the
  // library and on its baseline alike.
  static std::string defaults[] = {"--benchmark_enable_random_interleaving=true",
                                   "--benchmark_repetitions=20"};
  bool given[2] = {false, false};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::printf(
          "%s\n\nGoogle Benchmark's own options (--benchmark_filter=REGEX,\n"
          "--benchmark_repetitions=N, --benchmark_min_time=SECONDS, ...) are passed on to it;\n"
          "by default 20 repetitions run interleaved.\n\n"
          "Exit status: 0 when the ratio is within its bound, 1 when it is not or could not be\n"
          "measured, 2 on a usage error.\n",
          usage);
      o.done = true;
      return o;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::printf("%s\n", version);
      o.done = true;
      return o;
    }
    if (std::strcmp(arg, "--figures") == 0) {
      o.figures = true;
      continue;
    }
    if (std::strcmp(arg, "--root") == 0 || Starts(arg, "--root=")) {
      // "--root" is six characters, so arg[6] is either '=' or the terminating null: --root=/x
      // yields /x, while a bare --root takes the next argument and moves i past it.
      const char* value = arg[6] == '=' ? arg + 7 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr || *value == '\0') {
        std::fprintf(stderr, "%s: --root needs a folder (see --help)\n", argv[0]);
        o.done = true;
        o.exit_code = 2;
        return o;
      }
      o.root = value;
      continue;
    }
    if (!Starts(arg, "--benchmark_")) {
      std::fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", argv[0], arg);
      o.done = true;
      o.exit_code = 2;
      return o;
    }
    // Matching stops at the '=', so --benchmark_repetitions=5 sets given[1] and the default of 20
    // is left out.
    for (int d = 0; d < 2; ++d)
      given[d] = given[d] || Starts(arg, defaults[d].substr(0, defaults[d].find('=')).c_str());
    o.benchmark_args.push_back(argv[i]);
  }
  // The pointers stay valid after the return because defaults is static.
  for (int d = 0; d < 2; ++d)
    if (!given[d]) o.benchmark_args.push_back(&defaults[d][0]);
  return o;
}

bool InitializeBenchmark(Options& o) {
  // Initialize removes the flags it knows from the array and lowers count, so count, not the
  // vector's size, says what is left to report.
  int count = static_cast<int>(o.benchmark_args.size());
  benchmark::Initialize(&count, o.benchmark_args.data());
  return !benchmark::ReportUnrecognizedArguments(count, o.benchmark_args.data());
}

std::string MakeRunFolder(const Options& o, const char* stem, const char* program) {
  std::string pattern =
      (o.root.empty() ? std::string("/var/tmp") : o.root) + "/" + stem + "-XXXXXX";
  if (mkdtemp(&pattern[0]) != nullptr) return pattern;
  std::perror((std::string(program) + ": cannot make " + pattern).c_str());
  return "";
}

bool MedianReporter::ReportContext(const Context& context) {
  // A false here would make Google Benchmark skip the runs, so quiet mode answers true without
  // printing the header.
  return quiet_ || ConsoleReporter::ReportContext(context);
}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  if (!quiet_) ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    const std::string name = run.run_name.function_name;
    if (run.error_occurred) {
      failed_.push_back(name);
      continue;
    }
    const double ns =
        run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
      medians_[name] = ns;
    } else if (run.run_type == Run::RT_Iteration) {
      if (single_.count(name) == 0) single_[name] = ns;
      repetitions_[name][run.repetition_index] = ns;
    }
  }
}

double MedianReporter::Nanoseconds(const std::string& name) const {
  // One failed repetition outweighs a median gathered from the others.
  for (const std::string& f : failed_)
    if (f == name) return 0;
  auto m = medians_.find(name);
  if (m != medians_.end()) return m->second;
  auto s = single_.find(name);
  return s != single_.end() ? s->second : 0;
}

const std::map<int64_t, double>& MedianReporter::Repetitions(const std::string& name) const {
  static const std::map<int64_t, double> none;
  auto r = repetitions_.find(name);
  return r != repetitions_.end() ? r->second : none;
}

namespace {

// " (repetitions: min / median / max)" of the ratios of repetitions of the same index; empty
// with fewer than two.
std::string Spread(const MedianReporter& reporter, const Ratio& ratio) {
  const auto& measured = reporter.Repetitions(ratio.measured);
  const auto& baseline = reporter.Repetitions(ratio.baseline);
  std::vector<double> ratios;
  for (const auto& [index, ns] : measured) {
    auto b = baseline.find(index);
    if (b != baseline.end() && b->second > 0) ratios.push_back(ns / b->second);
  }
  if (ratios.size() < 2) return "";
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  char text[96];
  std::snprintf(text, sizeof text, " (%zu repetitions: %.2fx / %.2fx / %.2fx)", n, ratios.front(),
                median, ratios.back());
  return text;
}

}  // namespace

bool PrintRatio(const MedianReporter& reporter, const Ratio& ratio, bool figures) {
  const double measured = reporter.Nanoseconds(ratio.measured);
  const double baseline = reporter.Nanoseconds(ratio.baseline);
  const bool known = measured > 0 && baseline > 0;
  const double value = known ? measured / baseline : 0;
  const bool ok = known && value <= ratio.bound;
  char bound[32];
  std::snprintf(bound, sizeof bound, "<= %gx", ratio.bound);
  if (figures) {
    if (known) {
      std::printf("performance\t%s\t%.1fx\t%s\t%s\n", ratio.figure.c_str(), value, bound,
                  ok ? "OK" : "FAIL");
    } else {
      std::printf("performance\t%s\tnot measured\t%s\tFAIL\n", ratio.figure.c_str(), bound);
    }
  } else if (known) {
    std::printf("%s: %s %.0f ns / %s %.0f ns = %.2fx%s (bound %s): %s\n", ratio.figure.c_str(),
                ratio.measured.c_str(), measured, ratio.baseline.c_str(), baseline, value,
                Spread(reporter, ratio).c_str(), bound, ok ? "within" : "OVER");
  } else {
    std::printf("%s: not measured (%s or %s gave no time)\n", ratio.figure.c_str(),
                ratio.measured.c_str(), ratio.baseline.c_str());
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace bench
