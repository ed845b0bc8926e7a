// What the step-driven client programs share: a step "NAME:ARGUMENT=EXPECTED" taken apart, the
// hex texts of bytes, and the report of the steps whose outcome differed.
#ifndef TULMEX_TESTS_WIN32_STEP_CLIENT_H
#define TULMEX_TESTS_WIN32_STEP_CLIENT_H

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace wintest {

// "NAME:ARGUMENT=EXPECTED", "NAME=EXPECTED" or "NAME:ARGUMENT"; the argument may hold colons and
// equals signs, the expected outcome neither.
struct Step {
  std::string name, argument, expected;
};

inline Step ParseStep(const std::string& text) {
  Step step;
  const size_t equals = text.rfind('=');
  const std::string head = text.substr(0, equals);
  if (equals != std::string::npos) step.expected = text.substr(equals + 1);
  const size_t colon = head.find(':');
  step.name = head.substr(0, colon);
  if (colon != std::string::npos) step.argument = head.substr(colon + 1);
  return step;
}

// Two lower-case hex digits a byte.
inline std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The bytes of a hex text, two digits each; an odd last digit is passed over.
inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

// Writes each step whose outcome differed to standard error, as "PROGRAM[PID] STEP: got WHAT",
// and counts them.
class StepReport {
 public:
  explicit StepReport(const char* program) : program_(program) {}
  void Differs(const std::string& step, const std::string& got) {
    std::fprintf(stderr, "%s[%lu] %s: got %s\n", program_, GetCurrentProcessId(), step.c_str(),
                 got.c_str());
    ++failures_;
  }
  // 0 when every step went as expected, else 1.
  int ExitCode() const { return failures_ == 0 ? 0 : 1; }

 private:
  const char* program_;
  int failures_ = 0;
};

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_STEP_CLIENT_H
