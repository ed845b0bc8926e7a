// Diagnostic texts on the debug channel, and the bounded formatting they use.
#ifndef TULMEX_CORE_DEBUG_TEXT_H
#define TULMEX_CORE_DEBUG_TEXT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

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

// Writes a text to the debug channel (OutputDebugStringA); nothing while nobody listens on it.
void DebugText(const char* text);
// Formats into this thread's m_logbuf and writes the result to the debug channel; neither while
// nobody listens on it (m_logbuf then keeps what it held).
void DebugFormat(const char* format, std::initializer_list<FormatArg> args);

}  // namespace tmx

#endif  // TULMEX_CORE_DEBUG_TEXT_H
