// The processes of the transport tests: the simulator program serving a fresh runtime folder,
// with its trace in a file, and client processes on it, either linked against libtulmex.so
// (transport_client.cpp) or the probe with instant, recorded sleeps (transport_probe.cpp). Every
// wait is bounded; none is a sleep.
#ifndef TULMEX_TESTS_SYSTEM_TRANSPORT_PROCESSES_H
#define TULMEX_TESTS_SYSTEM_TRANSPORT_PROCESSES_H

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/default_device.h"
#include "tests/support/devsim_process.h"
#include "tests/support/host_questions.h"
#include "tests/support/library_client.h"
#include "tests/support/temp_folder.h"

namespace systest {

constexpr const char* kLibraryClient = TULMEX_SYSTEM_CLIENT;
constexpr const char* kProbe = TULMEX_TRANSPORT_PROBE;

constexpr const char* kEcp = "\\\\.\\Quendal1";

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// How often `part` occurs in `text`.
inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override { StopDevsim(); }

  // Starts tulmex-devsim on the folder with these options, tracing into the folder's trace
  // file; true once it serves.
  bool StartDevsim(std::vector<std::string> options) {
    options.insert(options.begin(), {"--trace", TraceFile()});
    return devsim_.Start(TULMEX_DEVSIM, root_.path(), options);
  }
  // Ends the simulator with SIGTERM; it must end at once and well.
  void StopDevsim() { EXPECT_EQ(devsim_.Stop(), 0) << "tulmex-devsim did not end well"; }

  // A client on the folder, for the Windows version `winver`: its debug texts go to a file of
  // its own, its modules come from the resolver's build folder.
  std::unique_ptr<Child> StartClient(const char* program, const std::string& winver,
                                     const std::string& name) {
    return StartLibraryClient(program, root_.path(), name, winver, TULMEX_MODULE_DIR);
  }
  std::string DebugFile(const std::string& name) const {
    return systest::DebugFile(root_.path(), name);
  }
  // The debug texts a client wrote since the last time asked.
  std::string NewTexts(const std::string& name) {
    const std::string all = FileText(DebugFile(name));
    size_t& seen = texts_seen_[name];
    std::string fresh = seen <= all.size() ? all.substr(seen) : all;
    seen = all.size();
    return fresh;
  }

  std::string TraceFile() const { return root_.path() + "/trace"; }
  // The trace lines since the last time asked that start with "trace " + `prefix`. A request is
  // traced before it is answered, so what a client was answered is in the file already.
  std::vector<std::string> NewTrace(const std::string& prefix = "") {
    const std::string all = FileText(TraceFile());
    std::vector<std::string> lines;
    std::istringstream in(all.substr(trace_seen_ <= all.size() ? trace_seen_ : 0));
    trace_seen_ = all.size();
    for (std::string line; std::getline(in, line);)
      if (line.rfind("trace " + prefix, 0) == 0) lines.push_back(line);
    return lines;
  }

  // A question to the host serving the folder ("handles" ...).
  std::string Ask(const std::string& question) { return AskHost(root_.path(), question); }

  // Waits until the host has `count` device handles open: it closes those of a process that
  // ended once it sees the process's connection end. False when that does not come in time.
  bool AwaitHandles(const std::string& count) {
    return AwaitAnswer(root_.path(), "handles", count);
  }

  TempFolder root_;
  systest::DevsimProcess devsim_;
  std::map<std::string, size_t> texts_seen_;
  size_t trace_seen_ = 0;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_TRANSPORT_PROCESSES_H
