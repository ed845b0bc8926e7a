// The fuzz input of the profile targets, split into one write (section, key, value, each of them
// possibly null) and the text the file held before it.
//
//   byte 0     flags: 1 null section, 2 null key, 4 null value; the rest is the target's own
//   bytes 1-3  the lengths of the section, key and value names (each cut to what is left)
//   then       the three names, then the text
//
// The names are C strings: a NUL in one ends it where the profile calls would.
#ifndef TULMEX_TESTS_FUZZ_PROFILE_INPUT_H
#define TULMEX_TESTS_FUZZ_PROFILE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct ProfileWrite {
  uint8_t flags = 0;
  std::string section, key, value;
  std::string text;
  const char* Section() const { return (flags & 1) != 0 ? nullptr : section.c_str(); }
  const char* Key() const { return (flags & 2) != 0 ? nullptr : key.c_str(); }
  const char* Value() const { return (flags & 4) != 0 ? nullptr : value.c_str(); }
};

inline bool SplitProfileInput(const uint8_t* data, size_t size, ProfileWrite* w) {
  if (size < 4) return false;
  w->flags = data[0];
  size_t at = 4;
  std::string* names[] = {&w->section, &w->key, &w->value};
  for (int i = 0; i < 3; ++i) {
    const size_t want = data[1 + i];
    const size_t n = want < size - at ? want : size - at;
    const std::string raw(reinterpret_cast<const char*>(data) + at, n);
    *names[i] = raw.substr(0, raw.find('\0'));
    at += n;
  }
  w->text.assign(reinterpret_cast<const char*>(data) + at, size - at);
  return true;
}

// A value as a read gives it back: without the spaces around it, and without the quotes when it
// stands wholly in double or single quotes.
inline std::string ReadBack(std::string_view value) {
  constexpr std::string_view kSpaces = " \t\r\v\f";
  const size_t first = value.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  value = value.substr(first, value.find_last_not_of(kSpaces) - first + 1);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The lines of a text, each with its line end ("\n"); the last may have none.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

// True when `after` is `before` with some of its lines taken out whole, the others as they were.
inline bool OnlyLinesRemoved(std::string_view before, std::string_view after) {
  const std::vector<std::string_view> kept = Lines(after);
  size_t k = 0;
  for (const std::string_view line : Lines(before))
    if (k < kept.size() && kept[k] == line) ++k;
  return k == kept.size();
}

// True when `after` is `before` with one stretch that holds no line end replaced: every byte
// outside the content of one line is kept.
inline bool OneLineChanged(std::string_view before, std::string_view after) {
  size_t p = 0;
  while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
  size_t q = 0;
  while (q < before.size() - p && q < after.size() - p &&
         before[before.size() - 1 - q] == after[after.size() - 1 - q])
    ++q;
  return before.substr(p, before.size() - p - q).find('\n') == std::string_view::npos;
}

}  // namespace fuzz

#endif  // TULMEX_TESTS_FUZZ_PROFILE_INPUT_H
