// Byte strings, the shared clock and answer values of the demo.
#include "demo_text.h"

#include "commands.h"

#include <time.h>

#include <sstream>

namespace devmon {

// Provides the clock and the text forms in which the demo passes bytes and results. DemoHex and
// DemoFromHex agree on "-" for no bytes, so an empty value still fills a word on a line.
// DemoValues picks the KEY=VALUE words out of an answer line.
long long DemoMonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string DemoHex(const uint8_t* bytes, size_t size) {
  return size == 0 ? "-" : HexDigits(bytes, size, '\0', false);
}

std::string DemoSpacedHex(const uint8_t* bytes, size_t size) {
  return size == 0 ? "(none)" : HexDigits(bytes, size, ' ', true);
}

bool DemoFromHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text == "-") return true;
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // "a5" gives 10 * 16 + 5 = 165.
    bytes->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

std::map<std::string, std::string> DemoValues(const std::string& line) {
  std::map<std::string, std::string> values;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    // Only the first "=" splits, so "a=b=c" gives a the value "b=c"; words such as "." are
    // skipped.
    const size_t equals = word.find('=');
    if (equals != std::string::npos && equals > 0)
      values[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return values;
}

}  // namespace devmon
