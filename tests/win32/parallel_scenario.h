// What the scenarios of tulmex.dll on the parallel port share: the clients (parallel_client.cpp)
// with the Windows version they are to see, named events between the processes, and a fixture
// that runs the ECP driver with a printer on its port.
#ifndef TULMEX_TESTS_WIN32_PARALLEL_SCENARIO_H
#define TULMEX_TESTS_WIN32_PARALLEL_SCENARIO_H

#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "child_process.h"
#include "parallel_printer.h"

namespace wintest {

// The identification of the scenarios' printer, and the match text the clients look for in it.
constexpr char kPrinterId[] = "MFG:Test;CMD:RAW;MDL:TX-300;CLS:PRINTER;";
constexpr char kMatch[] = "MDL:TX-300";

// The status replies of the three kinds.
extern const std::string kStatus1, kStatus2, kStatus3;

// The Windows version that every client started later sees ("winxp", "nt40", "win95", ...).
void SetClientVersion(const char* version);

// The command line of a client with these steps.
std::string ClientLine(std::initializer_list<std::string> steps);

// A named event of this test, by a name that the clients are given.
class ScenarioEvent : public NamedEvent {
 public:
  explicit ScenarioEvent(const char* what) : NamedEvent(std::string("tulmex-parallel-") + what) {}
};

// The driver runs with the scenarios' printer connected (status of the first kind) and a clear
// record; once the test is over no printer is connected.
class ParallelScenario : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Printer printer_;
};

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_PARALLEL_SCENARIO_H
