#include "json_writer.h"

#include <cstdio>

namespace devmon {
namespace {

void Escaped(std::string* out, unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  *out += text;
}

// The length of the UTF-8 sequence at `at` (1 to 4), 0 when the bytes there are not one: a
// stray continuation byte, an overlong form, a surrogate, a code over U+10FFFF, a cut sequence.
size_t Utf8Length(const std::string& s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(at);
  size_t length = 0;
  unsigned code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(const std::string& name) {
  Separate();
  Quoted(name, false);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::Text(const std::string& text) {
  Separate();
  Quoted(text, false);
  return *this;
}

JsonWriter& JsonWriter::Bytes(const std::string& bytes) {
  Separate();
  Quoted(bytes, true);
  return *this;
}

JsonWriter& JsonWriter::Bytes(const uint8_t* bytes, size_t size) {
  return Bytes(std::string(reinterpret_cast<const char*>(bytes), size));
}

JsonWriter& JsonWriter::Number(int64_t value) {
  Separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

void JsonWriter::Quoted(const std::string& text, bool bytes) {
  out_ += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      Escaped(&out_, c);
    } else if (c >= 0x80) {
      const size_t length = bytes ? 0 : Utf8Length(text, i);
      if (length == 0) {
        Escaped(&out_, c);
      } else {
        out_.append(text, i, length);
        i += length;
        continue;
      }
    } else {
      out_ += static_cast<char>(c);
    }
    ++i;
  }
  out_ += '"';
}

void PrintJsonLine(const JsonWriter& json) {
  std::fputs(json.str().c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace devmon
