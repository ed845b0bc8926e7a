// Bytes as a person writes them on a command line and reads them back.
#include <cctype>
#include <string>

#include "commands.h"

namespace devmon {

// Converts between bytes and the text typed or shown on a command line. ParseBytes turns a string
// with backslash escapes into a byte vector, using HexDigit for the two digits after \x. In the
// other direction HexDigits writes each byte as a digit pair, and BytesText sets that dump beside
// a column of printable characters.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexDigits(const uint8_t* bytes, size_t size, char separator, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0 && separator != '\0') out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// On failure the vector keeps the bytes read before the broken escape, so the result must be
// checked before the bytes are used.
bool ParseBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    if (i + 1 >= text.size()) {
      *error = "bytes '" + text + "': a backslash at the end (write \\\\ for one)";
      return false;
    }
    const char e = text[++i];
    switch (e) {
      case '\\':
        bytes->push_back('\\');
        break;
      case 'n':
        bytes->push_back('\n');
        break;
      case 'r':
        bytes->push_back('\r');
        break;
      case 't':
        bytes->push_back('\t');
        break;
      case 'e':
        bytes->push_back(0x1B);
        break;
      case '0':
        bytes->push_back(0);
        break;
      case 'x': {
        // Each index is checked before it is read, so a missing digit counts as -1 and "\x4" is
        // refused; "\x1b" gives 1 * 16 + 11 = 27.
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
          *error = "bytes '" + text + "': \\x needs two hexadecimal digits";
          return false;
        }
        bytes->push_back(static_cast<uint8_t>(high * 16 + low));
        // Leaves i on the second digit; the loop's own increment then moves past it.
        i += 2;
        break;
      }
      default:
        *error = std::string("bytes '") + text + "': unknown escape \\" + e;
        return false;
    }
  }
  return true;
}

std::string BytesText(const uint8_t* bytes, size_t size) {
  if (size == 0) return "(none)";
  std::string printable;
  for (size_t i = 0; i < size; ++i)
    printable += std::isprint(bytes[i]) != 0 ? static_cast<char>(bytes[i]) : '.';
  return HexDigits(bytes, size, ' ', false) + "  |" + printable + "|";
}

std::string EscapedText(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      text += c;
    } else {
      text += "\\x" + HexDigits(&b, 1, '\0', false);
    }
  }
  return text;
}

}  // namespace devmon
