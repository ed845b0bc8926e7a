#include "event_log.h"

#include <cctype>

namespace testbed {

void EventLog::Add(std::string line) {
  if (lines_.size() == kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

uint64_t EventLog::Counter(const std::string& counter) const {
  const auto it = counters_.find(counter);
  return it == counters_.end() ? 0 : it->second;
}

void EventLog::Clear() {
  lines_.clear();
  counters_.clear();
}

std::string Hex(const uint8_t* data, size_t size, size_t limit) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size && i < limit; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  if (size > limit) out += "...";
  return out;
}

bool ParseHex(const std::string& text, std::string* bytes) {
  std::string out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out += static_cast<char>(high << 4 | digit);
      high = -1;
    }
  }
  if (high >= 0) return false;
  *bytes = out;
  return true;
}

}  // namespace testbed
