// Diagnostic texts on the debug channel, and the bounded formatting they use.
#ifndef TULMEX_CORE_DEBUG_TEXT_H
#define TULMEX_CORE_DEBUG_TEXT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/platform.h"

namespace tmx {

// A text of which at most `size` bytes may be read: a buffer that need not hold a NUL.
struct BoundedText {
  const char* text;
  size_t size;
};

// One value for a conversion of FormatText. A handle or window converts to its low 32 bits.
class FormatArg {
 public:
  FormatArg(int32_t value) : kind_(kNumber), number_(static_cast<uint32_t>(value)) {}
  FormatArg(uint32_t value) : kind_(kNumber), number_(value) {}
  FormatArg(const char* text) : kind_(kText), text_{text, SIZE_MAX} {}
  FormatArg(BoundedText text) : kind_(kText), text_(text) {}
  FormatArg(const void* handle)
      : kind_(kNumber), number_(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle))) {}

  bool IsText() const { return kind_ == kText; }
  uint32_t Number() const { return number_; }
  BoundedText Text() const { return text_; }

 private:
  enum Kind { kNumber, kText } kind_;
  uint32_t number_ = 0;
  BoundedText text_{nullptr, 0};
};

// Formats like wsprintfA with the conversions %d (signed 32-bit decimal), %u, %x (unsigned 32-bit
// hexadecimal, lower case), %s (text; a null text reads "(null)") and %%. Any other conversion is
// copied as it stands; a conversion without a value, or whose value is of the other kind, gives
// nothing. Writes at most out_size bytes, NUL included, cutting the text to fit; returns the
// length written. With out_size 0 nothing is written.
size_t FormatText(char* out, size_t out_size, const char* format,
                  std::initializer_list<FormatArg> args);

// The 256-character buffer of the calling thread for formatted debug texts. Each thread has its
// own, so two threads that format at once do not mix their texts.
constexpr size_t kLogBufSize = 256;
char* LogBuf();

// Formats into this thread's m_logbuf and writes the result to the debug channel, whoever listens.
void WriteFormatted(const char* format, std::initializer_list<FormatArg> args);

// The debug texts of one call: whether anybody listens on the debug channel is asked at the
// call's first text and holds for the rest of it, so that a call that writes several texts under
// the arbitration lock asks once. While nobody listens a text is neither made nor written.
class CallTexts {
 public:
  // Writes a text to the debug channel (OutputDebugStringA).
  void Text(const char* text) {
    if (Wanted()) Sys().OutputDebugStringA(text);
  }
  // As WriteFormatted; while nobody listens m_logbuf keeps what it held.
  void Format(const char* format, std::initializer_list<FormatArg> args) {
    if (Wanted()) WriteFormatted(format, args);
  }
  // Whether anybody listens. Format's values are read before it asks; a text whose values are
  // fields of the shared record asks first and passes them to WriteFormatted, so that nobody's
  // text reads nothing.
  bool Wanted() {
    if (asked_ == kNotAsked) asked_ = Sys().DebugTextWanted() != 0 ? kWanted : kNotWanted;
    return asked_ == kWanted;
  }

 private:
  enum : uint8_t { kNotAsked, kWanted, kNotWanted } asked_ = kNotAsked;
};

// A text of its own, asked for as a call's only text.
inline void DebugText(const char* text) { CallTexts().Text(text); }
inline void DebugFormat(const char* format, std::initializer_list<FormatArg> args) {
  CallTexts().Format(format, args);
}

}  // namespace tmx

#endif  // TULMEX_CORE_DEBUG_TEXT_H
