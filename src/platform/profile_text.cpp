#include "platform/profile_text.h"

#include <cstddef>
#include <vector>

namespace tmx::profile {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kSpaces = " \t\r\v\f";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpaces);
  if (first == npos) return {};
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names already trimmed, compared without regard to (ASCII) case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

struct Line {
  size_t begin;  // its first byte
  size_t end;    // the end of its content, before "\n" or "\r\n"
  size_t next;   // after its line end; the text's size for a last line without one
};

// The line that starts at `begin`, which lies within the text.
Line LineAt(std::string_view text, size_t begin) {
  const size_t nl = text.find('\n', begin);
  if (nl == npos) return {begin, text.size(), text.size()};
  return {begin, nl > begin && text[nl - 1] == '\r' ? nl - 1 : nl, nl + 1};
}

enum class Kind { kOther, kSection, kKey };

struct Entry {
  Kind kind;
  std::string_view name;   // trimmed
  std::string_view value;  // trimmed, quotes kept
};

Entry Parse(std::string_view content) {
  const std::string_view line = Trim(content);
  if (line.empty() || line.front() == ';') return {Kind::kOther, {}, {}};
  if (line.front() == '[') {
    const size_t close = line.rfind(']');
    if (close != npos) return {Kind::kSection, Trim(line.substr(1, close - 1)), {}};
  }
  const size_t equals = line.find('=');
  if (equals == npos) return {Kind::kOther, {}, {}};
  return {Kind::kKey, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

Entry ParseLine(std::string_view text, const Line& line) {
  return Parse(text.substr(line.begin, line.end - line.begin));
}

// A section of the wanted name, and its lines of the wanted key.
struct Section {
  size_t begin;     // its "[section]" line
  size_t body_end;  // after its last key line, or after the "[section]" line when it has none
  std::vector<Line> keys;
};

std::vector<Section> FindSections(std::string_view text, std::string_view section,
                                  std::string_view key) {
  std::vector<Section> found;
  bool inside = false;
  for (size_t at = 0; at < text.size();) {
    const Line line = LineAt(text, at);
    at = line.next;
    const Entry entry = ParseLine(text, line);
    if (entry.kind == Kind::kSection) {
      inside = SameName(entry.name, section);
      if (inside) found.push_back({line.begin, line.next, {}});
    } else if (inside && entry.kind == Kind::kKey) {
      found.back().body_end = line.next;
      if (SameName(entry.name, key)) found.back().keys.push_back(line);
    }
  }
  return found;
}

// The line end that the text's first line has; "\n" when it has none.
std::string_view LineEndOf(std::string_view text) {
  const size_t nl = text.find('\n');
  return nl != npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

bool EndsWithoutLineEnd(std::string_view text) { return !text.empty() && text.back() != '\n'; }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != npos; }

// Whether what a write names would read back as written.
bool Writable(const char* section, const char* key, const char* value) {
  if (HasLineBreak(section) || std::string_view(section).find(']') != npos) return false;
  if (key != nullptr) {
    const std::string_view name = Trim(key);
    if (HasLineBreak(key) || name.find('=') != npos ||
        (!name.empty() && (name.front() == ';' || name.front() == '[')))
      return false;
  }
  return value == nullptr || !HasLineBreak(value);
}

// The text without the byte ranges [begin, end), given in increasing order.
std::string Without(std::string_view text, const std::vector<std::pair<size_t, size_t>>& cuts) {
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;
  for (const auto& [begin, end] : cuts) {
    out.append(text.substr(kept, begin - kept));
    kept = end;
  }
  out.append(text.substr(kept));
  return out;
}

}  // namespace

bool Lookup(std::string_view text, std::string_view section, std::string_view key,
            std::string* value) {
  const std::string_view want_section = Trim(section);
  const std::string_view want_key = Trim(key);
  bool inside = false;
  for (size_t at = 0; at < text.size();) {
    const Line line = LineAt(text, at);
    at = line.next;
    const Entry entry = ParseLine(text, line);
    if (entry.kind == Kind::kSection) {
      if (inside) return false;  // the first section of that name has ended without the key
      inside = SameName(entry.name, want_section);
    } else if (inside && entry.kind == Kind::kKey && SameName(entry.name, want_key)) {
      *value = std::string(Unquote(entry.value));
      return true;
    }
  }
  return false;
}

bool Update(std::string_view text, const char* section, const char* key, const char* value,
            std::string* out) {
  if (section == nullptr || !Writable(section, key, value)) return false;
  const std::string_view name = Trim(section);
  const std::string_view key_name = key != nullptr ? Trim(key) : std::string_view();
  const std::vector<Section> found = FindSections(text, name, key_name);
  std::vector<std::pair<size_t, size_t>> cuts;

  if (key == nullptr) {
    for (const Section& s : found) cuts.emplace_back(s.begin, s.body_end);
    *out = Without(text, cuts);
    return true;
  }
  if (value == nullptr) {
    if (!found.empty())
      for (const Line& line : found.front().keys) cuts.emplace_back(line.begin, line.next);
    *out = Without(text, cuts);
    return true;
  }

  const std::string_view eol = LineEndOf(text);
  std::string line(key_name);
  line += '=';
  line += value;
  std::string result;
  if (found.empty()) {
    result.reserve(text.size() + name.size() + line.size() + 8);
    result.append(text);
    if (EndsWithoutLineEnd(text)) result.append(eol);
    result.append("[").append(name).append("]").append(eol).append(line).append(eol);
  } else if (!found.front().keys.empty()) {
    const Line& old = found.front().keys.front();
    result.reserve(text.size() + line.size());
    result.append(text.substr(0, old.begin)).append(line).append(text.substr(old.end));
  } else {
    const size_t at = found.front().body_end;
    const std::string_view before = text.substr(0, at);
    result.reserve(text.size() + line.size() + 4);
    result.append(before);
    if (EndsWithoutLineEnd(before)) result.append(eol);
    result.append(line).append(eol).append(text.substr(at));
  }
  *out = std::move(result);
  return true;
}

}  // namespace tmx::profile
