// A client of tulmex.dll that takes and gives back the port as a script tells it, linked against
// the import library as client applications are. Each argument is one step, run in order; every
// step whose outcome differs is written to standard error, and the exit code is 0 only when all
// were as expected.
//
//   acquire:CODE=R    PortAcquire(CODE) returns R
//   release:CODE=R    PortRelease(CODE) returns R
//   test=R            PortTest() returns R
//   owner=NAME        the port contention driver, asked directly, reports NAME
//   set-owner:NAME    records NAME in the driver directly, as another of its clients might
//   child:S1,S2,...   runs a second client with the steps S1 S2 ... while this one keeps the DLL
//                     loaded; it must exit 0
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "step_client.h"
#include "tulmex/tulmex.h"
#include "varnod.h"

namespace {

wintest::StepReport g_report("port_client");

void Differs(const std::string& step, const std::string& got) { g_report.Differs(step, got); }

void Expect(const std::string& step, long got, const std::string& expected) {
  if (std::to_string(got) != expected) Differs(step, std::to_string(got));
}

uint32_t Code(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

void Run(const std::string& text) {
  if (text.compare(0, 6, "child:") == 0) {
    std::string line = wintest::ProgramBeside("tulmex_port_client.exe");
    std::string steps = text.substr(6);
    for (char& c : steps)
      if (c == ',') c = ' ';
    const long code = wintest::RunChild(line + " " + steps);
    if (code != 0) Differs(text, "exit code " + std::to_string(code));
    return;
  }
  const wintest::Step step = wintest::ParseStep(text);
  if (step.name == "acquire") {
    Expect(text, PortAcquire(Code(step.argument)), step.expected);
  } else if (step.name == "release") {
    Expect(text, PortRelease(Code(step.argument)), step.expected);
  } else if (step.name == "test") {
    Expect(text, PortTest(), step.expected);
  } else if (step.name == "owner") {
    std::string owner;
    if (!wintest::QueryDriverOwner(&owner)) owner = "(no answer)";
    if (owner != step.expected) Differs(text, owner);
  } else if (step.name == "set-owner") {
    if (!wintest::SetDriverOwner(step.argument.c_str())) Differs(text, "refused");
  } else {
    Differs(text, "an unknown step");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: port_client STEP...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) Run(argv[i]);
  return g_report.ExitCode();
}
