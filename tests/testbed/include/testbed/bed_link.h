// The tests' end of the testbed's control channel: they run under tulmex-testbed, and steer it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testbed/control_link.h"

namespace hwtest {

// Sends a control command; fails the test on an error reply. The reply's data lines.
inline std::string Bed(const std::string& line) {
  const char* path = std::getenv(testbed::kControlVariable);
  std::string lines, error;
  if (path == nullptr) {
    ADD_FAILURE() << "not under tulmex-testbed: no " << testbed::kControlVariable;
    return "";
  }
  const int result = testbed::SendCommand(path, line, &lines, &error);
  EXPECT_EQ(result, 0) << line << ": " << error;
  return lines;
}

// A counter from "stats DEVICE".
inline uint64_t Stat(const std::string& device, const std::string& name) {
  const std::string lines = "\n" + Bed("stats " + device);
  const std::string key = "\n" + name + " ";
  const size_t at = lines.find(key);
  return at == std::string::npos ? 0 : std::strtoull(lines.c_str() + at + key.size(), nullptr, 10);
}

// Puts both devices back as the testbed started them: no faults, default texts, empty logs.
inline void ResetBed() {
  for (const char* device : {"usb", "parport"}) {
    for (const char* fault : {"busy", "access", "endless-id", "bad-id"})
      Bed(std::string("fault ") + device + " " + fault + " off");
    Bed(std::string("device-id ") + device + " MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;");
    Bed(std::string("status ") + device + " 1b2a000801010000");
    Bed(std::string("clear ") + device);
  }
  Bed("fault usb stall off");
  Bed("fault parport refuse off");
}

}  // namespace hwtest
