// What an emulated device saw: the last events as text lines, and running counters. Not locked:
// the device model that owns it locks around every use.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "testbed/control_link.h"

namespace testbed {

class EventLog {
 public:
  static constexpr size_t kMaxLines = kLogLines;

  void Add(std::string line);
  void Count(const std::string& counter, uint64_t by = 1) { counters_[counter] += by; }
  uint64_t Counter(const std::string& counter) const;
  const std::deque<std::string>& Lines() const { return lines_; }
  const std::map<std::string, uint64_t>& Counters() const { return counters_; }
  void Clear();

 private:
  std::deque<std::string> lines_;
  std::map<std::string, uint64_t> counters_;
};

// Lower-case hex of at most `limit` bytes, with "..." when there were more.
std::string Hex(const uint8_t* data, size_t size, size_t limit = 16);
inline std::string Hex(const std::string& s, size_t limit = 16) {
  return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size(), limit);
}

// Bytes from hex text ("1b2a0008", spaces allowed); false on anything else.
bool ParseHex(const std::string& text, std::string* bytes);

}  // namespace testbed
