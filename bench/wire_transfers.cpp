#include "bench/wire_transfers.h"

#include <sstream>
#include <utility>

#include "testbed/control_link.h"

namespace bench {

bool TakeWireTransfers(const std::string& control, std::vector<std::string>* transfers,
                       std::string* error) {
  std::string lines, ignored;
  if (testbed::SendCommand(control, "log usb", &lines, error) != 0 ||
      testbed::SendCommand(control, "clear usb", &ignored, error) != 0)
    return false;
  transfers->clear();
  std::istringstream in(lines);
  size_t count = 0;
  // The device logs a transfer as "out EP SIZE HEX" or "in EP SIZE HEX"; the bytes are left out.
  for (std::string line; std::getline(in, line); ++count) {
    std::istringstream words(line);
    std::string direction, endpoint, size;
    words >> direction >> endpoint >> size;
    if (direction != "out" && direction != "in") continue;
    direction.append(" ").append(endpoint).append(" ").append(size);
    transfers->push_back(std::move(direction));
  }
  if (count >= testbed::kLogLines) {
    *error =
        "the testbed's log held more than its " + std::to_string(testbed::kLogLines) + " lines";
    return false;
  }
  return true;
}

std::string CompareTransfers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Runs to the end of the longer list: 1 transfer against 2 with the same first one gives
  // "request 2 of 1 is 'none' against 'in 85 4096' of 2".
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    const std::string x = i < a.size() ? a[i] : "none", y = i < b.size() ? b[i] : "none";
    if (x == y) continue;
    std::string where = "request " + std::to_string(i + 1);
    where.append(" of ").append(std::to_string(a.size())).append(" is '").append(x);
    where.append("' against '").append(y).append("' of ").append(std::to_string(b.size()));
    return where;
  }
  return "";
}

}  // namespace bench
