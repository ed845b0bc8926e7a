// What the two ratio benches (the arbitration pair, the first load) share: their command line,
// the median time of each benchmark over its interleaved repetitions, and the figure line they
// print with --figures.
#ifndef TULMEX_BENCH_RATIO_BENCH_H
#define TULMEX_BENCH_RATIO_BENCH_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// One ratio: the library's benchmark against its baseline, and the bound it must stay within.
struct Ratio {
  std::string figure;    // e.g. "acquire+release pair vs bare mutex"
  std::string measured;  // the library's benchmark
  std::string baseline;  // the baseline's benchmark
  double bound;          // the ratio must not exceed it
};

// The command line of a ratio bench: its own options, then Google Benchmark's.
struct Options {
  bool figures = false;  // --figures: only the figure line on stdout
  std::string root;      // --root DIR: the folder under which the runtime folder is made
  bool done = false;     // --help or --version was answered: exit with `exit_code`
  int exit_code = 0;
  std::vector<char*> benchmark_args;  // for benchmark::Initialize, argv[0] first
};

// Reads the bench's own options and passes the others on, with interleaved repetitions unless
// the caller chose otherwise. `usage` is the bench's own part of --help. On a usage error, prints
// it on stderr and sets done with exit code 2.
Options ParseOptions(int argc, char** argv, const char* usage, const char* version);
// Hands Google Benchmark its options; false when one of them is not known to it (it said so).
bool InitializeBenchmark(Options& o);
// Makes a folder of this run's own, "STEM-XXXXXX" under --root (else /var/tmp): its path, or ""
// when it cannot be made (said on stderr after `program`).
std::string MakeRunFolder(const Options& o, const char* stem, const char* program);

// Collects the median real time per iteration of each benchmark (the one run when there are no
// repetitions); prints the usual table unless it is quiet.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(bool quiet) : quiet_(quiet) {}
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  // In nanoseconds; 0 when the benchmark gave no time (it failed, or was not run).
  double Nanoseconds(const std::string& name) const;
  // The time of each repetition, by its index, in nanoseconds.
  const std::map<int64_t, double>& Repetitions(const std::string& name) const;
  // The benchmarks that reported an error.
  const std::vector<std::string>& Failed() const { return failed_; }

 private:
  bool quiet_;
  std::map<std::string, double> medians_, single_;
  std::map<std::string, std::map<int64_t, double>> repetitions_;
  std::vector<std::string> failed_;
};

// Prints the ratio of the medians: as "AREA<TAB>FIGURE<TAB>VALUE<TAB>BOUND<TAB>OK|FAIL" with
// `figures`, else as a sentence with the least, median and greatest ratio of the repetitions of
// the same index. Returns whether it is within its bound (a ratio that could not be had is not).
bool PrintRatio(const MedianReporter& reporter, const Ratio& ratio, bool figures);

}  // namespace bench

#endif  // TULMEX_BENCH_RATIO_BENCH_H
