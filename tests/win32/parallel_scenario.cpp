/*
 * Prepares the driver and its printer for each scenario and builds the command lines of the
 * clients, whose Windows version must be set before they start.
 */
#include "parallel_scenario.h"

#include "varnod.h"

namespace wintest {

const std::string kStatus1("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8);
const std::string kStatus2("\x1b\xf3\x01\x07\x00\x00\x00\x00", 8);
const std::string kStatus3("\x1b\x2a\x00\x08\x03\x01\x00\x00", 8);

void SetClientVersion(const char* version) {
  ASSERT_TRUE(SetProgramVersion("tulmex_parallel_client.exe", version)) << version;
}

std::string ClientLine(std::initializer_list<std::string> steps) {
  std::string line = ProgramBeside("tulmex_parallel_client.exe");
  // Quoted so that a step with spaces stays one argument; a step must not contain quotes itself.
  for (const std::string& step : steps) line += " \"" + step + "\"";
  return line;
}

void ParallelScenario::SetUp() {
  ASSERT_TRUE(RunEcpDriver()) << BuiltEcpDriver();
  printer_.id = kPrinterId;
  printer_.status = kStatus1;
  ASSERT_TRUE(SetPrinter(printer_));
  ASSERT_TRUE(ClearRecord());
}

void ParallelScenario::TearDown() { UnplugPrinter(); }

}  // namespace wintest
