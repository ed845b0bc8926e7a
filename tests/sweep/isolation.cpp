#include "isolation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cases.h"

namespace sweep {
namespace {

// Follows the lines of one run of the export's cases.
class Follower {
 public:
  explicit Follower(ExportReport* report) : report_(report) {}

  void Line(const std::string& line) {
    if (line.size() < 2) return;
    const char tag = line[0];
    const std::string rest = line.substr(2);
    if (tag == 'N') {
      report_->cases = std::stoi(rest);
      return;
    }
    if (tag == 'B') {
      ++report_->baseline_problems;
      report_->findings.push_back("FINDING no-failure run: " + report_->name + " / " + Tab(rest));
      report_->by_kind["result outside the contract"].insert(-1 - report_->baseline_problems);
      return;
    }
    if (tag == 'U') {
      const size_t tab = rest.find('\t');
      report_->findings.push_back("FINDING " + std::string(kUnknownCall) + ": " + report_->name +
                                  " / " + rest.substr(0, tab) +
                                  ": the sweep has no error codes for " + rest.substr(tab + 1) +
                                  ", and the list of calls does not mark it as never failing");
      report_->by_kind[kUnknownCall].insert(-1 - static_cast<int>(report_->findings.size()));
      return;
    }
    const size_t space = rest.find(' ');
    const int index = std::stoi(rest.substr(0, space));
    const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
    switch (tag) {
      case 'S':
        in_flight_ = index;
        what_ = text;
        ++report_->cases_run;
        break;
      case 'F': {
        const size_t tab = text.find('\t');
        const std::string kind = text.substr(0, tab);
        report_->by_kind[kind].insert(index);
        report_->findings.push_back("FINDING " + kind + ": " + report_->name + " / " + Tab(what_) +
                                    ": " + text.substr(tab + 1));
        break;
      }
      case 'X':
        if (text == "endless") ++report_->endless;
        if (text == "driver") ++report_->driver;
        break;
      case 'E':
        in_flight_ = -1;
        break;
      case 'G':
        given_up_ = index;
        break;
      default:
        break;
    }
  }

  // The child ended: a case that started and did not end crashed it, unless it was given up
  // (its finding, if any, is already counted). Returns the case to go on with, or -1 when the
  // export is done.
  int Ended(int status) {
    const int stopped = in_flight_;
    in_flight_ = -1;
    if (stopped < 0) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return -1;
      if (report_->cases == 0 || report_->cases_run == 0) {
        report_->by_kind["crash"].insert(-1);
        report_->findings.push_back("FINDING crash: " + report_->name +
                                    ": the no-failure runs ended the process (" + How(status) +
                                    ")");
        return -1;
      }
      return -1;
    }
    // given_up_ starts at -2, which no case index equals, so a crash is noted unless a G line
    // named this very case.
    if (given_up_ != stopped) {
      report_->by_kind["crash"].insert(stopped);
      report_->findings.push_back("FINDING crash: " + report_->name + " / " + Tab(what_) + ": " +
                                  How(status));
    }
    // With 10 cases, a stop in case 4 resumes at 5 and a stop in case 9 ends the export.
    return stopped + 1 < report_->cases ? stopped + 1 : -1;
  }

 private:
  static std::string Tab(std::string text) {
    const size_t tab = text.find('\t');
    if (tab != std::string::npos) text.replace(tab, 1, " / ");
    return text;
  }
  static std::string How(int status) {
    if (WIFSIGNALED(status))
      return "the process ended by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "the process exited with " + std::to_string(WEXITSTATUS(status));
    return "the process ended";
  }

  ExportReport* report_;
  int in_flight_ = -1;
  std::string what_;
  int given_up_ = -2;
};

}  // namespace

ExportReport SweepExport(const std::string& exported, bool bounded, bool isolate) {
  ExportReport report;
  report.name = exported;
  const auto start = std::chrono::steady_clock::now();
  Follower follower(&report);
  if (!isolate) {
    RunExport(exported, 0, bounded, [&](const std::string& line) { follower.Line(line); });
  } else {
    for (int next = 0; next >= 0;) {
      int fds[2];
      if (pipe(fds) != 0) {
        report.findings.push_back("FINDING crash: " + exported + ": no pipe for a child process");
        report.by_kind["crash"].insert(-1);
        break;
      }
      // Pending stdio output would be copied into the child and could be written twice.
      std::fflush(nullptr);
      const pid_t child = fork();
      if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        report.findings.push_back("FINDING crash: " + exported + ": no child process could start");
        report.by_kind["crash"].insert(-1);
        break;
      }
      if (child == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        const bool whole = RunExport(exported, next, bounded, [&](const std::string& line) {
          // Each line is flushed at once, since a crash would lose whatever still sat in the
          // child's buffer.
          std::fputs(line.c_str(), out);
          std::fputc('\n', out);
          std::fflush(out);
        });
        std::fflush(out);
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // parent.
        _exit(whole ? 0 : 3);
      }
      // While the parent held a write end open, getline would never see the end of the pipe.
      close(fds[1]);
      FILE* in = fdopen(fds[0], "r");
      char* line = nullptr;
      size_t capacity = 0;
      ssize_t n;
      // Reads to the end before waitpid: a child blocked on a full pipe would never exit if the
      // parent waited first.
      while ((n = getline(&line, &capacity, in)) > 0) {
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        follower.Line(line);
      }
      std::free(line);
      std::fclose(in);
      int status = 0;
      waitpid(child, &status, 0);
      next = follower.Ended(status);
    }
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace sweep
