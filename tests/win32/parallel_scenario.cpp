#include "parallel_scenario.h"

#include <cstring>

#include "varnod.h"

namespace wintest {

const std::string kStatus1("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8);
const std::string kStatus2("\x1b\xf3\x01\x07\x00\x00\x00\x00", 8);
const std::string kStatus3("\x1b\x2a\x00\x08\x03\x01\x00\x00", 8);

void SetClientVersion(const char* version) {
  constexpr char kKey[] = "Software\\Wine\\AppDefaults\\tulmex_parallel_client.exe";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const LONG rc = RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                                 std::strlen(version) + 1);
  RegCloseKey(key);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

std::string ClientLine(std::initializer_list<std::string> steps) {
  std::string line = ProgramBeside("tulmex_parallel_client.exe");
  for (const std::string& step : steps) line += " \"" + step + "\"";
  return line;
}

ScenarioEvent::ScenarioEvent(const char* what)
    : name_(std::string("tulmex-parallel-") + what + "-" + std::to_string(GetCurrentProcessId())),
      handle_(CreateEventA(nullptr, TRUE, FALSE, name_.c_str())) {}

ScenarioEvent::~ScenarioEvent() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool ScenarioEvent::Wait(DWORD milliseconds) const {
  return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

void ScenarioEvent::Set() const { SetEvent(handle_); }

void ParallelScenario::SetUp() {
  ASSERT_TRUE(RunEcpDriver()) << BuiltEcpDriver();
  printer_.id = kPrinterId;
  printer_.status = kStatus1;
  ASSERT_TRUE(SetPrinter(printer_));
  ASSERT_TRUE(ClearRecord());
}

void ParallelScenario::TearDown() { UnplugPrinter(); }

}  // namespace wintest
