// One JSON value written as one line: objects, arrays, numbers, truth values, null and strings.
// Strings come two ways: text of this program (UTF-8 kept, bytes that are not UTF-8 escaped one
// by one) and bytes from a device (each byte the character of its value, U+0000 to U+00FF), so
// that whatever a device sends, the line is valid JSON and holds only ASCII where bytes are.
#ifndef TULMEX_TOOLS_DEVMON_JSON_WRITER_H
#define TULMEX_TOOLS_DEVMON_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace devmon {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of an object.
  JsonWriter& Key(const std::string& name);
  JsonWriter& Text(const std::string& text);
  JsonWriter& Bytes(const std::string& bytes);
  JsonWriter& Bytes(const uint8_t* bytes, size_t size);
  JsonWriter& Number(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  const std::string& str() const { return out_; }

 private:
  // A comma before every value but the first of its object or array; none after a key.
  void Separate();
  void Quoted(const std::string& text, bool bytes);

  std::string out_;
  std::vector<bool> first_;  // for each open object or array: no value in it yet
  bool after_key_ = false;
};

// Writes the line and its line break to stdout, and flushes it (a reader may follow as it comes).
void PrintJsonLine(const JsonWriter& json);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_JSON_WRITER_H
