// Byte strings as the client commands write them: hexadecimal, "-" when empty; and the pattern
// that "fill" writes, byte i being (i * 7 + 3) mod 256.
#ifndef TULMEX_TESTS_SUPPORT_BYTE_STRINGS_H
#define TULMEX_TESTS_SUPPORT_BYTE_STRINGS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace systest {

inline uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

inline std::string ToHex(const uint8_t* bytes, size_t size) {
  if (size == 0) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline bool FromHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    bytes->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_BYTE_STRINGS_H
