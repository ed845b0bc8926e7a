#include "hw/host_log.h"

#include <algorithm>
#include <cstdio>

namespace tmx::hw {

std::string LogLine(Priority priority, const std::string& text) {
  std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">" + text;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

void Log(Priority priority, const std::string& text) {
  const std::string line = LogLine(priority, text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tmx::hw
