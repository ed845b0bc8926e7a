#include "fault_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sweep {
namespace {

// "CreateFileA #2 once 32" and the like, in the plan's order.
std::vector<std::string> Lines(const FaultPlan& plan) {
  std::vector<std::string> out;
  for (const Fault& f : plan.faults)
    out.push_back(f.call + " #" + std::to_string(f.nth) + (f.from_on ? " from on " : " once ") +
                  std::to_string(f.error));
  return out;
}

const std::vector<FailableCall> kList = {
    {"CreateFileA", false, {2, 32}},
    {"Sleep", true, {}},
    {"CloseHandle", false, {6}},
    {"Forgotten", false, {}},
};

TEST(FaultPlan, ACallWithoutCodesIsNamedNotSkipped) {
  const FaultPlan plan =
      PlanFaults({{"Beep", 1}, {"CloseHandle", 1}, {"Forgotten", 2}, {"Sleep", 4}}, kList, false);
  // Beep is in no list, Forgotten has no codes; Sleep is left out on purpose.
  EXPECT_EQ(plan.unknown, (std::vector<std::string>{"Beep", "Forgotten"}));
  EXPECT_EQ(Lines(plan),
            (std::vector<std::string>{"CloseHandle #1 once 6", "CloseHandle #1 from on 6"}));
}

TEST(FaultPlan, EachCallFailsAtEachOfItsCallsWithEachCode) {
  struct Row {
    bool bounded;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {false,
       {"CreateFileA #1 once 2", "CreateFileA #1 from on 2", "CreateFileA #2 once 2",
        "CreateFileA #2 from on 2", "CreateFileA #3 once 2", "CreateFileA #3 from on 2",
        "CreateFileA #1 once 32", "CreateFileA #1 from on 32", "CreateFileA #2 once 32",
        "CreateFileA #2 from on 32", "CreateFileA #3 once 32", "CreateFileA #3 from on 32",
        "CloseHandle #1 once 6", "CloseHandle #1 from on 6"}},
      // Bounded: from on only at the first and the last call.
      {true,
       {"CreateFileA #1 once 2", "CreateFileA #1 from on 2", "CreateFileA #2 once 2",
        "CreateFileA #3 once 2", "CreateFileA #3 from on 2", "CreateFileA #1 once 32",
        "CreateFileA #1 from on 32", "CreateFileA #2 once 32", "CreateFileA #3 once 32",
        "CreateFileA #3 from on 32", "CloseHandle #1 once 6", "CloseHandle #1 from on 6"}},
  };
  for (const Row& row : rows) {
    const FaultPlan plan = PlanFaults({{"CloseHandle", 1}, {"CreateFileA", 3}}, kList, row.bounded);
    EXPECT_EQ(Lines(plan), row.lines) << (row.bounded ? "bounded" : "whole");
    EXPECT_TRUE(plan.unknown.empty());
  }
}

// The sweep's own list: every name once, and each either with codes or left out on purpose.
TEST(FaultPlan, TheSweepsListNamesEachCallOnceAndSaysHowItFails) {
  std::map<std::string, int> made;
  for (const FailableCall& call : FailableCalls()) {
    EXPECT_EQ(made.count(call.name), 0u) << call.name << " is listed twice";
    made[call.name] = 1;
    EXPECT_NE(call.never_fails, !call.errors.empty()) << call.name;
  }
  EXPECT_TRUE(PlanFaults(made, FailableCalls(), false).unknown.empty());
  EXPECT_EQ(made.count("CreateFileA"), 1u);
  EXPECT_EQ(made.count("IsWow64Process"), 1u);
}

}  // namespace
}  // namespace sweep
